#include "corvaned/http_fetch.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

// An HTTP server on 127.0.0.1, port of the kernel's choosing, that keeps
// the last request of each method.
class RecordingServer {
 public:
  struct Seen {
    std::string method;
    std::string body;
    std::multimap<std::string, std::string> headers;  // as httplib keeps them
  };

  RecordingServer() {
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response&) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back({req.method, {}, {}});
          for (const auto& [name, value] : req.headers) {
            seen_.back().headers.emplace(name, value);
          }
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("got", "text/plain");
    });
    // The body is read after pre-routing, so it is kept here.
    server_.Post("/page",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   {
                     std::lock_guard<std::mutex> lock(mu_);
                     seen_.back().body = req.body;
                   }
                   res.status = 201;
                   res.set_content("posted", "text/plain");
                 });
    server_.Get(
        "/port", [](const httplib::Request& req, httplib::Response& res) {
          res.set_content(std::to_string(req.remote_port), "text/plain");
        });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 'x'), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A served request is the ready signal, after which stop() is safe.
    httplib::Client probe("127.0.0.1", port_);
    EXPECT_TRUE(probe.Get("/page"));
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
  RecordingServer server_;
};

TEST_F(HttpClientTest, PostSendsItsBodyAndHeadersOnlyOnce) {
  HttpClient client(5);
  // Sent by its size: a NUL does not end it.
  const std::string body("<a>\0</a>", 8);
  const HttpAnswer posted = client.post(
      server_.url("/page"), {"Content-Type: text/xml", "X-Extra: one"}, body);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "posted");

  // The same client's next GET is a plain GET again.
  const HttpAnswer got = client.get(server_.url("/page"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "got");

  const std::vector<RecordingServer::Seen> seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "text/xml");
  EXPECT_EQ(seen[0].headers.find("X-Extra")->second, "one");
  EXPECT_THAT(seen[0].headers.find("User-Agent")->second,
              ::testing::StartsWith("corvaned/"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].headers.count("X-Extra"), 0u);
  EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
}

TEST_F(HttpClientTest, EveryRequestHasAConnectionOfItsOwn) {
  // The server keeps connections open; each request must still come from
  // a new client port, within one client and across clients on a thread.
  std::set<std::string> ports;
  {
    HttpClient client(5);
    ports.insert(client.get(server_.url("/port")).body);
    ports.insert(client.get(server_.url("/port")).body);
  }
  HttpClient next(5);
  ports.insert(next.get(server_.url("/port")).body);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(HttpClientTest, FailuresNameTheirKindAndSayWhatHappened) {
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> post_headers;  // empty: a GET
    const char* kind;
    const char* detail;
  } cases[] = {
      {"Refused",
       "http://127.0.0.1:1/",
       {},
       "ConnectionError",
       "Couldn't connect to server"},
      {"TooLarge",
       server_.url("/big"),
       {},
       "ResponseTooLarge",
       "answer larger than 1024 bytes"},
      {"HeaderWithLineBreak",
       server_.url("/page"),
       {"X-Ok: 1", "X-Bad: 1\r\nX-Injected: 1"},
       "InvalidRequestHeader",
       "line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(5, 1024);
    try {
      if (c.post_headers.empty()) {
        client.get(c.url);
      } else {
        client.post(c.url, c.post_headers, "body");
      }
      ADD_FAILURE() << "no failure";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.kind, c.kind);
      EXPECT_THAT(e.what(), HasSubstr(c.detail));
    }
  }
  // The refused header never left the client.
  for (const RecordingServer::Seen& s : server_.seen()) {
    EXPECT_NE(s.method, "POST");
  }
}

TEST(DeclaredCharsetTest, ReadsTheCharsetParameterOnly) {
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/xml; charset=ISO-8859-1", "iso-8859-1"},
      {"text/xml;charset=\"UTF-8\"", "utf-8"},
      {"text/xml; q=1; Charset = koi8-r ; x=y", "koi8-r"},
      {"text/xml", ""},
      {"", ""},
      {"text/xml; xcharset=latin1", ""},
      {"text/xml; name=\"charset=latin1\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(declared_charset(c.content_type), c.charset) << c.content_type;
  }
}

}  // namespace
}  // namespace corvaned
