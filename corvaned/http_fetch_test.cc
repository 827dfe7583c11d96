#include "corvaned/http_fetch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/failure_words.h"
#include "tests/support/canned_server.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Failure words, without I/O.

// Every code libcurl has, under every combination of the flags, gives a
// word of the table, counted under its own outcome, or the numbered
// fallback, counted as CurlError.
TEST(FetchFailureKindTest, EveryCurlCodeGivesAListedWord) {
  for (int code = CURLE_OK; code <= CURL_LAST; ++code) {
    for (int flags = 0; flags < 8; ++flags) {
      const std::string kind = fetch_failure_kind(
          code, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0);
      SCOPED_TRACE(fmt::format("code {}, flags {}: {}", code, flags, kind));
      const bool listed = kind != CURL_ERROR &&
                          std::find(FAILURE_KINDS.begin(), FAILURE_KINDS.end(),
                                    kind) != FAILURE_KINDS.end();
      EXPECT_TRUE(listed || kind == fmt::format("CurlError{}", code));
      EXPECT_EQ(check_outcome(kind, false, 2), listed ? kind : CURL_ERROR);
    }
  }
}

// The codes whose word depends on what the client saw.
TEST(FetchFailureKindTest, FlagsTellCausesOfOneCodeApart) {
  const struct {
    CURLcode code;
    bool connected, stalled, too_large;
    const char* kind;
  } cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, false, false, false, UNSUPPORTED_PROTOCOL},
      {CURLE_UNSUPPORTED_PROTOCOL, true, false, false, INVALID_RESPONSE},
      {CURLE_WRITE_ERROR, true, false, false, WRITE_ERROR},
      {CURLE_WRITE_ERROR, true, false, true, RESPONSE_TOO_LARGE},
      {CURLE_ABORTED_BY_CALLBACK, true, false, false, ABORTED},
      {CURLE_ABORTED_BY_CALLBACK, true, true, false, READ_TIMEOUT},
      {CURLE_OPERATION_TIMEDOUT, false, false, false, CONNECT_TIMEOUT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_failure_kind(c.code, c.connected, c.stalled, c.too_large),
              c.kind)
        << c.code;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }

  void SetUp() override {
    auto& s = site_.server();
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("got", "text/plain");
    });
    // The site records request heads only; the body is kept here.
    s.Post("/page",
           [this](const httplib::Request& req, httplib::Response& res) {
             {
               std::lock_guard<std::mutex> lock(mu_);
               posted_bodies_.push_back(req.body);
             }
             res.status = 201;
             res.set_content("posted", "text/plain");
           });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 'x'), "text/plain");
    });
    site_.start();
  }

  std::vector<std::string> posted_bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_bodies_;
  }

  mutable std::mutex mu_;
  std::vector<std::string> posted_bodies_;  // guarded by mu_
  // Last, so that it stops before what its handlers use goes.
  corvane_test::TestSite site_;
};

TEST_F(HttpClientTest, PostSendsItsBodyAndHeadersOnlyOnce) {
  HttpClient client(5);
  // Sent by its size: a NUL does not end it.
  const std::string body("<a>\0</a>", 8);
  const HttpAnswer posted = client.post(
      site_.url("/page"), {"Content-Type: text/xml", "X-Extra: one"}, body);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "posted");

  // The same client's next GET is a plain GET again.
  const HttpAnswer got = client.get(site_.url("/page"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "got");

  const std::vector<corvane_test::TestSite::Request> seen = site_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_THAT(posted_bodies(), ::testing::ElementsAre(body));
  EXPECT_EQ(seen[0].header("Content-Type"), "text/xml");
  EXPECT_EQ(seen[0].header("X-Extra"), "one");
  EXPECT_THAT(seen[0].header("User-Agent"), ::testing::StartsWith("corvaned/"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].headers.count("X-Extra"), 0u);
  EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
  // Neither carries a Connection header that the caller did not give.
  for (const corvane_test::TestSite::Request& s : seen) {
    EXPECT_EQ(s.headers.count("Connection"), 0u) << s.method;
  }
}

TEST_F(HttpClientTest, RequestsOfOneClientShareAConnectionThatNoOtherGets) {
  // Client ports tell the connections apart. All clients run on this
  // thread, whose multi handle drives every transfer.
  auto first = std::make_unique<HttpClient>(5);
  const std::string first_port = first->get(site_.url("/port")).body;
  EXPECT_EQ(first->get(site_.url("/port")).body, first_port);
  // The first client's connection is idle and open beside this one.
  HttpClient beside(5);
  const std::string beside_port = beside.get(site_.url("/port")).body;
  first.reset();
  HttpClient next(5);
  const std::string next_port = next.get(site_.url("/port")).body;
  EXPECT_EQ((std::set<std::string>{first_port, beside_port, next_port}).size(),
            3u);
}

// libcurl's phase times come with the answer: a new connection has a
// connect time and, over plain HTTP, no TLS handshake; a kept connection
// has neither; every answer has its first byte within its total.
TEST_F(HttpClientTest, AnswerCarriesThePhasesItHad) {
  HttpClient client(5);
  const HttpAnswer::Times first = client.get(site_.url("/page")).times;
  const HttpAnswer::Times kept = client.get(site_.url("/page")).times;
  EXPECT_GT(first.connect, 0.0);
  EXPECT_TRUE(std::isnan(first.tls_handshake));
  EXPECT_TRUE(std::isnan(kept.connect));
  EXPECT_TRUE(std::isnan(kept.tls_handshake));
  for (const HttpAnswer::Times& t : {first, kept}) {
    EXPECT_GT(t.first_byte, 0.0);
    EXPECT_LE(t.first_byte, t.total);
  }
  EXPECT_LE(first.connect, first.first_byte);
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
       site_.url("/big"),
       {},
       "ResponseTooLarge",
       "answer larger than 1024 bytes"},
      {"HeaderWithLineBreak",
       site_.url("/page"),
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
  for (const corvane_test::TestSite::Request& s : site_.requests()) {
    EXPECT_NE(s.method, "POST");
  }
}

// libcurl refuses a URL over 8 MB as an option, and a handle that goes on
// would fetch the URL before it instead.
TEST_F(HttpClientTest, RefusedUrlFailsInsteadOfFetchingThePreviousOne) {
  HttpClient client(5);
  ASSERT_EQ(client.get(site_.url("/page")).status, 200);
  try {
    client.get(site_.url("/page?") + std::string(8000000, 'a'));
    ADD_FAILURE() << "fetched";
  } catch (const FetchError& e) {
    EXPECT_EQ(e.kind, "InvalidURL");
    EXPECT_THAT(e.what(), HasSubstr("libcurl refused CURLOPT_URL"));
  }
  EXPECT_EQ(site_.requests().size(), 1u);
}

// libcurl would fetch each of these from the host after the slashes.
TEST_F(HttpClientTest, HttpUrlWithoutTwoSlashesIsInvalid) {
  const std::string good = site_.url("/page");  // http://127.0.0.1:PORT/page
  const std::string rest = good.substr(std::string("http://").size());
  for (const std::string& url :
       {"http:/" + rest, "http:///" + rest, "HTTP:/" + rest, "https:/" + rest,
        "http:" + rest}) {
    SCOPED_TRACE(url);
    HttpClient client(5);
    try {
      client.get(url);
      ADD_FAILURE() << "fetched";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.kind, "InvalidURL");
    }
  }
  EXPECT_TRUE(site_.requests().empty());
  HttpClient client(5);
  EXPECT_EQ(client.get("HTTP://" + rest).status, 200);
}

// Time-outs beyond what libcurl takes for connection set-up (24 days) and
// what the steady clock counts are cut to those, not refused.
TEST_F(HttpClientTest, AnyLargeTimeoutIsTaken) {
  for (const long timeout : {2147483L, 2147484L, 31536000L, 9300000000L,
                             std::numeric_limits<long>::max()}) {
    SCOPED_TRACE(timeout);
    HttpClient client(timeout);
    EXPECT_EQ(client.get(site_.url("/page")).body, "got");
  }
}

// ---------------------------------------------------------------------------
// A body that arrives slowly but steadily.

// A socket descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A socket that listens on 127.0.0.1, on a port of the kernel's choosing,
// which goes to `port`. Throws std::runtime_error when there is none.
int listen_on_loopback(int* port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return listener.release();
}

// An HTTP server on 127.0.0.1, port of the kernel's choosing, for one
// request: it reads the request head, sends `head`, then each of `parts`
// with a send() of its own, `gap` after the one before. With TCP_NODELAY
// every part leaves the moment it is sent, so the client really gets the
// answer piece by piece. (httplib's server can't do this: for a client that
// accepts br or gzip it compresses a streamed body, and the compressor holds
// the pieces back until the last one.)
//
// Listens from construction on, so a client may connect at once. Every wait
// of its thread is bounded; the destructor cuts the pauses short and joins.
class TricklingServer {
 public:
  TricklingServer(std::string head, std::vector<std::string> parts,
                  std::chrono::milliseconds gap)
      : head_(std::move(head)),
        parts_(std::move(parts)),
        gap_(gap),
        listener_(listen_on_loopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/page", port_);
  }

 private:
  static constexpr int IO_LIMIT_MS = 10000;

  void serve() {
    try {
      UniqueFd conn(accept_client());
      const int one = 1;
      setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_request_head(conn.get());
      if (!send_all(conn.get(), head_)) return;
      for (const std::string& part : parts_) {
        if (!pause() || !send_all(conn.get(), part)) return;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "trickling server: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "trickling server: unknown exception";
    }
  }

  int accept_client() {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (poll(&ready, 1, IO_LIMIT_MS) != 1) {
      throw std::runtime_error("no client came");
    }
    const int fd = accept(listener_.get(), nullptr, nullptr);
    if (fd < 0) throw std::runtime_error("accept failed");
    return fd;
  }

  static void read_request_head(int fd) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{fd, POLLIN, 0};
      char buf[4096];
      const ssize_t n =
          poll(&ready, 1, IO_LIMIT_MS) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
      if (n <= 0 || request.size() > 65536) {
        throw std::runtime_error("no whole request head came");
      }
      request.append(buf, static_cast<std::size_t>(n));
    }
  }

  // False when the client has gone, which a client that gave up does; its
  // caller's checks tell that story, not this thread.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits out the gap; false when the server is being stopped.
  bool pause() {
    std::unique_lock<std::mutex> lock(mu_);
    return !wake_.wait_for(lock, gap_, [this] { return stopping_; });
  }

  // Constant after construction.
  const std::string head_;
  const std::vector<std::string> parts_;
  const std::chrono::milliseconds gap_;
  int port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
};

// An HTTP server on 127.0.0.1, port of the kernel's choosing, for one
// connection that it keeps open: it answers every request on it with "kept"
// until the client ends the connection, and notes how many requests came
// and how the client ended it. It never accepts a second connection, so a
// client that does not reuse the first waits in vain for an answer.
//
// Listens from construction on, so a client may connect at once. Every wait
// of its thread is bounded.
class KeepAliveServer {
 public:
  enum class End {
    NONE,   // the client kept the connection open for IO_LIMIT_MS
    CLOSE,  // an orderly close
    RESET,
  };
  struct Outcome {
    int requests = 0;
    End end = End::NONE;
  };

  KeepAliveServer() : listener_(listen_on_loopback(&port_)) {
    thread_ = std::thread([this] { outcome_ = serve(); });
  }
  ~KeepAliveServer() {
    if (thread_.joinable()) thread_.join();
  }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/page", port_);
  }

  // Waits until the connection has ended, or stayed idle for IO_LIMIT_MS,
  // and says what came over it.
  Outcome outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  static constexpr int IO_LIMIT_MS = 10000;

  Outcome serve() {
    constexpr std::string_view ANSWER =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept";
    Outcome outcome;
    pollfd incoming{listener_.get(), POLLIN, 0};
    if (poll(&incoming, 1, IO_LIMIT_MS) != 1) return outcome;
    const UniqueFd conn(accept(listener_.get(), nullptr, nullptr));
    std::string received;
    for (;;) {
      pollfd readable{conn.get(), POLLIN, 0};
      if (poll(&readable, 1, IO_LIMIT_MS) != 1) return outcome;
      char buf[4096];
      const ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        if (n == 0) outcome.end = End::CLOSE;
        if (n < 0 && errno == ECONNRESET) outcome.end = End::RESET;
        return outcome;
      }
      received.append(buf, static_cast<std::size_t>(n));
      for (auto head_end = received.find("\r\n\r\n");
           head_end != std::string::npos;
           head_end = received.find("\r\n\r\n")) {
        received.erase(0, head_end + 4);
        ++outcome.requests;
        send(conn.get(), ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
      }
    }
  }

  // Constant after construction.
  int port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::thread thread_;
  // Written by the thread, read once it has been joined.
  Outcome outcome_;
};

void PrintTo(KeepAliveServer::End end, std::ostream* os) {
  *os << (end == KeepAliveServer::End::NONE    ? "NONE"
          : end == KeepAliveServer::End::CLOSE ? "CLOSE"
                                               : "RESET");
}

// The connection that a client keeps for its requests ends when the client
// is dropped, with a reset, so that no TIME_WAIT holds our port.
TEST(HttpClientConnectionTest, DroppedClientResetsTheConnectionItKept) {
  init_http_client();
  KeepAliveServer server;
  {
    HttpClient client(5);
    EXPECT_EQ(client.get(server.url()).body, "kept");
    EXPECT_EQ(client.get(server.url()).body, "kept");
  }
  const KeepAliveServer::Outcome outcome = server.outcome();
  EXPECT_EQ(outcome.requests, 2);
  EXPECT_EQ(outcome.end, KeepAliveServer::End::RESET);
}

std::string little_endian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return out;
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<unsigned char>(ch);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

struct TrickleCase {
  const char* name;
  std::string head;  // status line and header fields, blank line included
  std::vector<std::string> parts;
  std::string body;  // what the client must hand back
};
void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

constexpr int PART_COUNT = 8;
constexpr std::chrono::milliseconds GAP(250);

std::vector<TrickleCase> trickle_cases() {
  std::vector<std::string> texts;
  std::string whole;
  for (int i = 1; i <= PART_COUNT; ++i) {
    texts.push_back(fmt::format("part {} of {}\n", i, PART_COUNT));
    whole += texts.back();
  }

  std::vector<std::string> chunks;
  for (const std::string& text : texts) {
    chunks.push_back(fmt::format("{:x}\r\n{}\r\n", text.size(), text));
  }
  chunks.back() += "0\r\n\r\n";

  // Compressed bytes that decode to nothing yet still come from the server:
  // the gzip header, then empty blocks such as a compressor emits when it is
  // flushed before it has text; the text itself comes last, in one stored
  // block, with the gzip trailer.
  std::vector<std::string> gzip;
  gzip.push_back(std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
  while (gzip.size() < PART_COUNT - 1) {
    gzip.push_back(std::string("\0\0\0\xff\xff", 5));
  }
  gzip.push_back("\x01" + little_endian(whole.size(), 2) +
                 little_endian(~whole.size() & 0xFFFF, 2) + whole +
                 little_endian(crc32_of(whole), 4) +
                 little_endian(whole.size(), 4));
  std::size_t gzip_size = 0;
  for (const std::string& part : gzip) gzip_size += part.size();

  const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  return {
      {"ContentLength",
       status + fmt::format("Content-Length: {}\r\n\r\n", whole.size()), texts,
       whole},
      {"Chunked", status + "Transfer-Encoding: chunked\r\n\r\n", chunks, whole},
      {"GzipThatDecodesToNothingUntilTheEnd",
       status + fmt::format("Content-Encoding: gzip\r\n"
                            "Content-Length: {}\r\n\r\n",
                            gzip_size),
       gzip, whole},
  };
}

class TrickleTest : public ::testing::TestWithParam<TrickleCase> {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// The time-out bounds each wait for data, not the whole answer: parts 250 ms
// apart add up to more than the 1 s time-out, and nothing is cut.
TEST_P(TrickleTest, SteadyBodyLongerThanTheTimeoutArrivesWhole) {
  const TrickleCase& c = GetParam();
  TricklingServer server(c.head, c.parts, GAP);
  HttpClient client(1);
  const auto begun = std::chrono::steady_clock::now();
  HttpAnswer answer;
  try {
    answer = client.get(server.url());
  } catch (const FetchError& e) {
    FAIL() << e.kind << ": " << e.what() << " after "
           << std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begun)
                  .count()
           << " ms";
  }
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, c.body);
  // The answer really was slower than the time-out, so a bound on the whole
  // answer would have cut it.
  EXPECT_GE(took, GAP * PART_COUNT);
}

INSTANTIATE_TEST_SUITE_P(Trickles, TrickleTest,
                         ::testing::ValuesIn(trickle_cases()),
                         [](const ::testing::TestParamInfo<TrickleCase>& p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Answers from a server that sends exact bytes: answers that are not HTTP,
// and how a body is held.

using corvane_test::CannedServer;
using namespace std::chrono_literals;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// How a page's body is framed on the wire.
enum class Framing { LENGTH, CLOSE, CHUNKED };

// `size` bytes of text that differ from place to place.
std::string page_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += fmt::format("line {}\n", i);
  }
  text.resize(size);
  return text;
}

// A server of `text` framed as `framing` says.
std::unique_ptr<CannedServer> serve(const std::string& text, Framing framing) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  auto body = std::make_shared<std::string>();
  switch (framing) {
    case Framing::LENGTH:
      head += fmt::format("Content-Length: {}\r\n", text.size());
      *body = text;
      break;
    case Framing::CLOSE:
      *body = text;
      break;
    case Framing::CHUNKED:
      head += "Transfer-Encoding: chunked\r\n";
      for (std::size_t at = 0; at < text.size(); at += 100 * KIB) {
        const std::string piece = text.substr(at, 100 * KIB);
        *body += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      *body += "0\r\n\r\n";
      break;
  }
  return std::make_unique<CannedServer>(head + "\r\n", std::move(body));
}

// Waits (at most 10 s) until `budget` has `count` requests waiting: the
// moment a transfer has reached its wait, which it can't signal.
void wait_for_waiters(const BodyBudget& budget, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (budget.waiting() != count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(budget.waiting(), count);
}

class HttpAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// ---------------------------------------------------------------------------
// Failure words by cause.

TEST_F(HttpAnswerTest, AnswerThatIsNotHttpIsAnInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  // Each case is a walk of one client; the word of each GET in turn.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, const char*>> gets;
  } cases[] = {
      {"NoStatusLine", {{garbage.url(), "InvalidResponse"}}},
      {"AnotherScheme", {{"ftp://127.0.0.1:1/", "UnsupportedProtocol"}}},
      // The second GET must not take the first one's connection for its own.
      {"AnotherSchemeAfterAConnection",
       {{garbage.url(), "InvalidResponse"},
        {"file:///etc/hostname", "UnsupportedProtocol"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(5);
    for (const auto& [url, kind] : c.gets) {
      try {
        client.get(url);
        ADD_FAILURE() << url << ": no failure";
      } catch (const FetchError& e) {
        EXPECT_EQ(e.kind, kind) << url << ": " << e.what();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Body buffers and the budget.

// A body arrives in one buffer of its own size, with no room to spare that
// the budget would have to count: a body of known length is received into
// a buffer of that length, any other in blocks joined once complete.
TEST_F(HttpAnswerTest, BodyIsHeldInOneBufferOfItsSize) {
  const struct {
    const char* name;
    Framing framing;
    std::size_t size;
  } cases[] = {
      {"KnownLength", Framing::LENGTH, 100 * KIB + 3},
      {"KnownLengthLarge", Framing::LENGTH, 3 * MIB + 5},
      {"ClosedAtTheEnd", Framing::CLOSE, 3 * MIB + 5},
      {"Chunked", Framing::CHUNKED, 2 * MIB + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = page_text(c.size);
    const auto server = serve(text, c.framing);
    BodyBudget budget(64 * MIB, 64 * MIB);
    {
      HttpClient client(5, MAX_BODY_BYTES, &budget);
      const HttpAnswer answer = client.get(server->url());
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body == text);
      EXPECT_EQ(answer.body.capacity(), c.size);
      EXPECT_EQ(budget.bytes_in_use(), c.size);
    }
    EXPECT_EQ(budget.bytes_in_use(), 0u);
  }
}

TEST_F(HttpAnswerTest, BodyWaitsUntilTheBudgetHasRoom) {
  const std::string text = page_text(600 * KIB);
  const auto server = serve(text, Framing::LENGTH);
  BodyBudget budget(MIB, MIB);
  BodyHold other(&budget);
  other.resize(512 * KIB);

  std::optional<HttpAnswer> answer;
  std::thread fetch([&] {
    HttpClient client(5, MAX_BODY_BYTES, &budget);
    answer = client.get(server->url());
  });
  wait_for_waiters(budget, 1);
  EXPECT_FALSE(answer.has_value());
  other.resize(0);
  fetch.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->body == text);
  EXPECT_EQ(budget.bytes_in_use(), 600 * KIB);
}

TEST_F(HttpAnswerTest, BodyOverTheLimitFailsAndGivesItsShareBack) {
  const std::string text = page_text(2 * MIB);
  for (const Framing framing : {Framing::LENGTH, Framing::CLOSE}) {
    const auto server = serve(text, framing);
    BodyBudget budget(64 * MIB, 64 * MIB);
    HttpClient client(5, MIB, &budget);
    try {
      client.get(server->url());
      ADD_FAILURE() << "no failure";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.kind, "ResponseTooLarge");
    }
    EXPECT_EQ(budget.bytes_in_use(), 0u);
  }
}

}  // namespace
}  // namespace corvaned
