#include "corvaned/http_fetch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "corvaned/check_failure.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/failure_words.h"
#include "tests/support/canned_server.h"
#include "tests/support/raw_http_servers.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using corvane_test::KeepAliveServer;
using corvane_test::TricklingServer;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Failure words, without I/O.

// Every code libcurl has, under every combination of the flags, gives a
// word of the table, counted under its own outcome, or the numbered
// fallback, counted as CurlError.
TEST(FetchFailureKindTest, EveryCurlCodeGivesAListedWord) {
  for (int code = CURLE_OK; code <= CURL_LAST; ++code) {
    for (int flags = 0; flags < 16; ++flags) {
      const std::string kind =
          fetch_failure_kind(code, (flags & 1) != 0, (flags & 2) != 0,
                             (flags & 4) != 0, (flags & 8) != 0);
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
    bool connected, stalled, too_large, looking_up;
    const char* kind;
  } cases[] = {
      {CURLE_UNSUPPORTED_PROTOCOL, false, false, false, false,
       UNSUPPORTED_PROTOCOL},
      {CURLE_UNSUPPORTED_PROTOCOL, true, false, false, false, INVALID_RESPONSE},
      {CURLE_WRITE_ERROR, true, false, false, false, WRITE_ERROR},
      {CURLE_WRITE_ERROR, true, false, true, false, RESPONSE_TOO_LARGE},
      {CURLE_ABORTED_BY_CALLBACK, true, false, false, false, ABORTED},
      {CURLE_ABORTED_BY_CALLBACK, true, true, false, false, READ_TIMEOUT},
      {CURLE_OPERATION_TIMEDOUT, false, false, false, false, CONNECT_TIMEOUT},
      // A lookup that outlived the connect time-out: the name gave no
      // address in time, as a resolver that says there is none.
      {CURLE_OPERATION_TIMEDOUT, false, false, false, true,
       NAME_RESOLUTION_ERROR},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, false, true,
       NAME_RESOLUTION_ERROR},
      {CURLE_COULDNT_RESOLVE_PROXY, false, false, false, true,
       PROXY_NAME_RESOLUTION_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_failure_kind(c.code, c.connected, c.stalled, c.too_large,
                                 c.looking_up),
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

// With no descriptor left for a socket the check fails as this host's
// trouble, not as the site's connection error, and the client works again
// once descriptors are free.
TEST_F(HttpClientTest, NoDescriptorForASocketIsALocalFailure) {
  HttpClient client(5);
  ASSERT_EQ(client.get(site_.url("/page")).status, 200);
  HttpClient fresh(5);
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  // Every descriptor up to a low limit taken.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit low = ours;
  low.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held{probe};
  for (int fd; (fd = ::dup(probe)) >= 0;) held.push_back(fd);
  const int exhausted = errno;
  // Given back before anything else is done: a sanitizer's own checks
  // need descriptors too.
  const auto give_back = [&] {
    for (int fd : held) ::close(fd);
    held.clear();
    return setrlimit(RLIMIT_NOFILE, &ours);
  };
  std::optional<std::string> local;
  int restored = -1;
  try {
    fresh.get(site_.url("/page"));
    restored = give_back();
  } catch (const LocalResourceError& e) {
    restored = give_back();
    local = e.what();
  } catch (const std::exception& e) {
    restored = give_back();
    local = std::string("not local: ") + e.what();
  }
  ASSERT_EQ(restored, 0);
  EXPECT_EQ(exhausted, EMFILE);
  EXPECT_EQ(local, "socket: Too many open files");
  EXPECT_EQ(fresh.get(site_.url("/page")).status, 200);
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
// Failure words by cause, from a server that sends exact bytes.

using corvane_test::CannedServer;

class HttpAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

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

}  // namespace
}  // namespace corvaned
