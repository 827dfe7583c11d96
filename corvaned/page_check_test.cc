#include "corvaned/page_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/worker.h"
#include "tests/support/canned_server.h"
#include "tests/support/certs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using corvane_test::SiteTls;
using corvane_test::TestSite;
using ::testing::Each;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Loopback sockets.

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choosing.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { close_now(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  // Accepts connections into the backlog but never serves them.
  void listen_without_accepting() { EXPECT_EQ(listen(fd_, 16), 0); }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// The test site's pages.

constexpr char GZIP_BODY[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xaf\xca\x2c\x50\x48\xca\x4f"
    "\xa9\xb4\x52\x70\x2f\x3a\xbc\xe7\xf0\xfc\x54\x85\xc4\xd2\x62\x05\xef\xc3"
    "\xdb\x72\xf2\x00\xf0\x72\x18\x0d\x1c\x00\x00\x00";

// The routes of the test site.
void add_routes(TestSite& site) {
  auto& s = site.server();
  // /hop/N redirects N times (relative Location), then answers 200.
  s.Get(R"(/hop/(\d+))",
        [](const httplib::Request& req, httplib::Response& res) {
          const int n = std::stoi(req.matches[1]);
          if (n == 0) {
            res.set_content("end of the chain", "text/plain");
          } else {
            res.status = 302;
            res.set_header("Location", fmt::format("/hop/{}", n - 1));
          }
        });
  // /redirect?status=S&to=T&name=N&body=B: status S (302), header N
  // ("Location") set to T when given, body B.
  s.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.has_param("status")
                     ? std::stoi(req.get_param_value("status"))
                     : 302;
    if (req.has_param("to")) {
      const std::string name =
          req.has_param("name") ? req.get_param_value("name") : "Location";
      res.set_header(name, req.get_param_value("to"));
    }
    res.set_content(req.has_param("body") ? req.get_param_value("body") : "",
                    "text/plain");
  });
  // /list?filter[]=x answers 302 to a relative Location that adds
  // page=2, and then the page.
  s.Get("/list", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("page")) {
      res.set_content("page two", "text/plain");
    } else {
      res.status = 302;
      res.set_header("Location", "?filter[]=x&page=2");
    }
  });
  s.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("welcome home", "text/plain");
  });
  // Relative references resolve against the URL that gave them.
  s.Get("/rel/a/b", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "../c/d");
  });
  s.Get("/rel/c/d", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "e");
  });
  s.Get("/rel/c/e", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("resolved", "text/plain");
  });
  s.Get("/cookie/set", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Set-Cookie", "walk=one; Path=/");
    res.set_header("Location", "/cookie/check");
  });
  s.Get("/cookie/check",
        [](const httplib::Request& req, httplib::Response& res) {
          res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
  // Headers, a first part of the body, then nothing.
  s.Get("/stall-body", [&site](const httplib::Request&,
                               httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&site](size_t, httplib::DataSink& sink) {
                                       sink.write("first part", 10);
                                       site.stall();
                                       return false;
                                     });
  });
  // Bodies in charsets: /bytes/NAME.
  static const std::map<std::string, std::pair<std::string, std::string>>
      bodies = {
          {"latin1-declared",
           {"Gr\xfc\xdf"
            "e",
            "text/plain; charset=ISO-8859-1"}},
          {"utf8-declared",
           {"Gr\xc3\xbc\xc3\x9f"
            "e",
            "text/plain; charset=utf-8"}},
          {"utf8-undeclared",
           {"Gr\xc3\xbc\xc3\x9f"
            "e",
            "application/x-test"}},
          {"latin1-undeclared",
           {"Gr\xfc\xdf"
            "e",
            "application/x-test"}},
          {"gzip",
           {std::string(GZIP_BODY, sizeof GZIP_BODY - 1),
            "application/octet-stream"}},
      };
  s.Get(R"(/bytes/(.*))",
        [](const httplib::Request& req, httplib::Response& res) {
          const auto& [body, type] = bodies.at(req.matches[1]);
          if (req.matches[1] == "gzip")
            res.set_header("Content-Encoding", "gzip");
          res.set_content(body, type);
        });
}

// Names a parameterised case after its `name` field.
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& param) const {
    return param.param.name;
  }
};

std::string query_value(const std::string& text) {
  return httplib::detail::encode_query_param(text);
}

std::string rc_text(const ReturnCode& rc) {
  if (const int* status = std::get_if<int>(&rc)) return std::to_string(*status);
  return std::get<std::string>(rc);
}

JsonRef json_ref(const char* text) {
  return std::make_shared<const Json>(Json::parse(text));
}

class PageCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_http_client(corvane_test::test_certs().ca);
  }
  void SetUp() override {
    add_routes(site_);
    site_.start();
    settings_.timeout = 5;
  }

  CheckResult check(const std::string& url, const char* tests = nullptr) {
    return url_load_times(url, tests ? json_ref(tests) : nullptr, nullptr,
                          settings_);
  }

  TestSite site_;
  Settings settings_;
};

// ---------------------------------------------------------------------------
// The redirect policy, without I/O.

// What next_hop decided, as a text: "follow URL", "report" or "fail WORD".
std::string hop_text(const NextHop& hop) {
  if (const auto* follow = std::get_if<FollowTo>(&hop)) {
    return "follow " + follow->url;
  }
  if (const auto* failure = std::get_if<CheckFailure>(&hop)) {
    return "fail " + failure_word(failure->kind, failure->message);
  }
  return "report";
}

TEST(NextHopTest, FollowsOnlyHomeRedirectsWithAUsableLocation) {
  const std::string base = "http://127.0.0.1:8080/a/b?q=1";
  const struct {
    const char* name;
    int status;
    // The Location field, none when `field` is nullptr; in `location` and
    // in `hop`, "{home}" stands for the home domain and "{HOME}" for it in
    // capitals.
    const char* field;
    std::string location;
    std::string hop;
    std::string from = "http://127.0.0.1:8080/a/b?q=1";
  } cases[] = {
      {"Ok", 200, "Location", "/landing", "report"},
      {"SeeOther", 303, "Location", "/landing", "report"},
      {"Temporary", 307, "Location", "/landing", "report"},
      {"Permanent", 308, "Location", "/landing", "report"},
      {"MovedPermanently", 301, "Location", "/landing",
       "follow http://127.0.0.1:8080/landing"},
      {"AbsolutePath", 302, "Location", "/landing",
       "follow http://127.0.0.1:8080/landing"},
      {"FieldNameInCapitals", 302, "LOCATION", "/landing",
       "follow http://127.0.0.1:8080/landing"},
      {"OtherHost", 302, "Location", "http://other.invalid/landing", "report"},
      {"HomeInQuery", 302, "Location",
       "http://127.0.0.1:8080/landing?from={home}",
       "follow http://127.0.0.1:8080/landing?from={home}"},
      {"HomeInPath", 302, "Location",
       "http://127.0.0.1:8080/x/{home}/../../landing",
       "follow http://127.0.0.1:8080/landing"},
      {"HomeOnlyInCapitals", 302, "Location",
       "http://127.0.0.1:8080/landing?from={HOME}", "report"},
      {"OtherHostNamingHome", 302, "Location", "https://{home}.other.invalid/",
       "follow https://{home}.other.invalid/"},
      {"NetworkPathReference", 302, "Location", "//127.0.0.1:9090/landing",
       "follow http://127.0.0.1:9090/landing"},
      {"DotSegments", 302, "Location", "./x/../landing",
       "follow http://127.0.0.1:8080/a/landing"},
      {"RelativeToTheUrlThatGaveIt", 302, "Location", "../c/d",
       "follow http://127.0.0.1:8080/rel/c/d", "http://127.0.0.1:8080/rel/a/b"},
      {"EmptyLocationIsTheSameUrl", 302, "Location", "",
       "follow http://127.0.0.1:8080/a/b?q=1"},
      {"BlanksAndNonAsciiArePercentEncoded", 302, "Location",
       "/enc/a b/\xc3\xbc", "follow http://127.0.0.1:8080/enc/a%20b/%C3%BC"},
      {"RawBracketsInTheUrlThatGaveIt", 302, "Location", "?filter[]=x&page=2",
       "follow http://127.0.0.1:8080/list?filter%5B%5D=x&page=2",
       "http://127.0.0.1:8080/list?filter[]=x"},
      // No "://": relative. The HTTP client refuses to fetch either.
      {"AnotherScheme", 302, "Location", "file:/etc/hostname",
       "follow file:/etc/hostname"},
      {"OneSlashAfterTheScheme", 302, "Location", "http:/127.0.0.1:9090/x",
       "follow http:/127.0.0.1:9090/x"},
      {"NoLocation", 301, nullptr, "",
       "fail MissingLocation_301_answer_has_no_'location'_header"},
      {"NoLocationOnA302", 302, "Content-Location", "/landing",
       "fail MissingLocation_302_answer_has_no_'location'_header"},
      {"Unresolvable", 302, "Location", "a#b#c",
       "fail InvalidLocation_cannot_resolve_'a#b#c'_against_'" + base + "'"},
  };
  std::string upper_home = HOME_DOMAIN;
  for (char& c : upper_home) c = static_cast<char>(std::toupper(c));
  const auto fill = [&](std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{home}", HOME_DOMAIN},
          {"{HOME}", upper_home}}) {
      for (auto at = text.find(key); at != std::string::npos;
           at = text.find(key)) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer;
    answer.status = c.status;
    answer.headers.emplace_back("Content-Type", "text/plain");
    if (c.field != nullptr) {
      answer.headers.emplace_back(c.field, fill(c.location));
    }
    EXPECT_EQ(hop_text(next_hop(answer, c.from)), fill(c.hop));
  }
}

// ---------------------------------------------------------------------------
// The redirect walk.

TEST_F(PageCheckTest, NineteenFollowedRedirectsThen200TakeTwentyGets) {
  const std::string url = site_.url("/hop/19");
  const CheckResult result = check(url);
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(site_.requests().size(), 20u);
  EXPECT_EQ(site_.requests_for("/hop/0"), 1);
  EXPECT_EQ(result.url, url);  // never the URL of a later hop
  EXPECT_LE(result.start, result.end);
}

TEST_F(PageCheckTest, TwentiethFollowableRedirectEndsWithoutTwentyFirstGet) {
  const CheckResult result =
      check(site_.url("/hop/20"), R"({"positive":["."]})");
  EXPECT_EQ(result.rc, ReturnCode(std::string(TOO_MANY_REDIRECTS)));
  EXPECT_EQ(site_.requests().size(), 20u);
  EXPECT_EQ(site_.requests_for("/hop/0"), 0);
  EXPECT_EQ(result.opt, (Marks{"F", ""}));  // tests ran on the empty text
}

struct LocationCase {
  const char* name;
  // Location to send; "{base}" stands for http://127.0.0.1:PORT and
  // "{home}" for the home domain.
  std::string location;
  bool followed;
};
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class LocationTest : public PageCheckTest,
                     public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationTest, FollowsOnlyRelativeAndHomeTargets) {
  std::string location = GetParam().location;
  std::string upper_home = HOME_DOMAIN;
  for (char& c : upper_home) c = static_cast<char>(std::toupper(c));
  const auto replace = [&](const std::string& key, const std::string& value) {
    for (auto at = location.find(key); at != std::string::npos;
         at = location.find(key)) {
      location.replace(at, key.size(), value);
    }
  };
  replace("{base}", fmt::format("127.0.0.1:{}", site_.port()));
  replace("{home}", HOME_DOMAIN);
  replace("{HOME}", upper_home);

  const CheckResult result = check(
      site_.url("/redirect?body=moved%20away&to=" + query_value(location)),
      R"({"positive":["moved away", "welcome home"]})");
  if (GetParam().followed) {
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(site_.requests_for("/landing"), 1);
    EXPECT_EQ(result.opt, (Marks{"FP", ""}));  // the landing page's body
  } else {
    EXPECT_EQ(result.rc, ReturnCode(302));
    EXPECT_EQ(site_.requests_for("/landing"), 0);
    EXPECT_EQ(result.opt, (Marks{"PF", ""}));  // the redirect's own body
  }
}

// The walk acts on next_hop's decisions (see NextHopTest for the policy):
// a followed redirect's target is fetched and tested, a reported one is
// tested on its own body.
INSTANTIATE_TEST_SUITE_P(
    Targets, LocationTest,
    ::testing::Values(
        LocationCase{"OtherHost", "http://other.invalid/landing", false},
        LocationCase{"HomeInQuery", "http://{base}/landing?from={home}", true}),
    CaseName());

TEST_F(PageCheckTest, RelativeLocationResolvesAgainstTheUrlThatGaveIt) {
  const CheckResult result = check(site_.url("/rel/a/b"));
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(site_.requests_for("/rel/c/e"), 1);
  EXPECT_EQ(site_.requests().size(), 3u);
}

TEST_F(PageCheckTest, RedirectWithoutLocationGivesKindAndMessage) {
  const CheckResult result = check(site_.url("/redirect?status=301&body=gone"),
                                   R"({"positive":["."],"negative":["."]})");
  EXPECT_EQ(result.rc,
            ReturnCode(std::string(
                "MissingLocation_301_answer_has_no_'location'_header")));
  EXPECT_EQ(result.opt, (Marks{"F", "P"}));  // tested on the empty text
}

// Sites use URLs that RFC 3986 does not allow raw, and libcurl fetches
// them: a redirect from such a URL is followed like any other.
TEST_F(PageCheckTest, RedirectFromAUrlWithRawBracketsIsFollowed) {
  const CheckResult result =
      check(site_.url("/list?filter[]=x"), R"({"positive":["page two"]})");
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(result.opt, (Marks{"P", ""}));
  const auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/list?filter[]=x");  // as the check-list has it
  EXPECT_EQ(seen[1].target, "/list?filter%5B%5D=x&page=2");
}

TEST_F(PageCheckTest, RedirectToAnotherSchemeIsNeverFetched) {
  // No "://", so it counts as relative and is resolved; only HTTP(S) may
  // then be fetched, never a local file.
  const CheckResult result =
      check(site_.url("/redirect?to=file:/etc/hostname"));
  EXPECT_EQ(result.rc, ReturnCode(std::string("UnsupportedProtocol")));
}

TEST_F(PageCheckTest, LocationWithOneSlashAfterTheSchemeIsNeverFetched) {
  // No "://", so it counts as relative; resolved, it names no host, and
  // libcurl would have taken the path's first segment for one.
  TestSite other;
  other.start();
  for (const char* prefix : {"http:/", "HTTPS:/"}) {
    const CheckResult result = check(site_.url(
        "/redirect?to=" + query_value(fmt::format("{}127.0.0.1:{}/landing",
                                                  prefix, other.port()))));
    EXPECT_EQ(result.rc, ReturnCode(std::string("InvalidURL"))) << prefix;
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(PageCheckTest, CookieOfFirstHopGoesWithSecondButNotWithNextCheck) {
  for (int round = 0; round < 2; ++round) {
    const CheckResult result =
        check(site_.url("/cookie/set"), R"({"positive":["^walk=one$"]})");
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(result.opt, (Marks{"P", ""}));
  }
  const auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].path, "/cookie/set");
  // The second check starts without it.
  EXPECT_EQ(seen[2].header("Cookie"), "");
}

struct WalkConnectionCase {
  const char* name;
  SiteTls tls;
};
void PrintTo(const WalkConnectionCase& c, std::ostream* os) { *os << c.name; }

class WalkConnectionTest
    : public PageCheckTest,
      public ::testing::WithParamInterface<WalkConnectionCase> {};

// The sites keep their connections open. A walk sends all its GETs to one
// site over one connection; a site under another name gets its own, even at
// the same address and port; the next check opens new ones.
TEST_P(WalkConnectionTest, HopsToOneSiteShareAConnectionThatNoOtherCheckGets) {
  TestSite home(GetParam().tls);
  TestSite other(GetParam().tls);
  add_routes(home);
  add_routes(other);
  home.start();
  other.start();
  const auto client_ports = [](const TestSite& site) {
    std::vector<int> ports;
    for (const TestSite::Request& r : site.requests()) {
      ports.push_back(r.client_port);
    }
    return ports;
  };

  // Three redirects and the page.
  EXPECT_EQ(check(home.url("/hop/3")).rc, ReturnCode(200));
  const std::vector<int> first_walk = client_ports(home);
  ASSERT_EQ(first_walk.size(), 4u);
  EXPECT_THAT(first_walk, Each(first_walk[0]));

  // The next check goes home, to the other site, home under the name
  // "localhost", and home again. Each absolute Location holds the home
  // domain, so that it is followed.
  const std::string back_home =
      home.url(fmt::format("/landing?from={}", HOME_DOMAIN));
  const std::string by_name =
      fmt::format("{}://localhost:{}/redirect?to={}",
                  GetParam().tls == SiteTls::NONE ? "http" : "https",
                  home.port(), query_value(back_home));
  const std::string away = other.url("/redirect?to=" + query_value(by_name));
  EXPECT_EQ(check(home.url("/redirect?to=" + query_value(away))).rc,
            ReturnCode(200));
  EXPECT_EQ(other.requests().size(), 1u);
  const std::vector<int> ports = client_ports(home);
  ASSERT_EQ(ports.size(), 7u);
  EXPECT_EQ(home.requests()[6].path, "/landing");
  const int second_walk = ports[4];
  EXPECT_NE(second_walk, first_walk[0]);  // not the last check's
  EXPECT_NE(ports[5], second_walk);       // another name, its own
  EXPECT_EQ(ports[6], second_walk);       // back home on the walk's own
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, WalkConnectionTest,
    ::testing::Values(WalkConnectionCase{"Http", SiteTls::NONE},
                      WalkConnectionCase{"Https", SiteTls::TRUSTED}),
    CaseName());

TEST_F(PageCheckTest, RequestsNameTheDaemon) {
  check(site_.url("/landing"));
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_THAT(site_.requests()[0].header("User-Agent"),
              StartsWith("corvaned/"));
}

// ---------------------------------------------------------------------------
// Failed GETs.

TEST_F(PageCheckTest, RefusedConnectionFailsAndTestsRunOnEmptyText) {
  LoopbackSocket closed;
  const int port = closed.port();
  closed.close_now();
  const CheckResult result = check(fmt::format("http://127.0.0.1:{}/", port),
                                   R"({"positive":["."],"negative":["x"]})");
  EXPECT_EQ(result.rc, ReturnCode(std::string("ConnectionError")));
  EXPECT_EQ(result.opt, (Marks{"F", "P"}));
}

TEST_F(PageCheckTest, AnswerThatIsNotHttpReportsInvalidResponse) {
  corvane_test::CannedServer garbage("garbage\r\n\r\n");
  EXPECT_EQ(check(garbage.url()).rc,
            ReturnCode(std::string("InvalidResponse")));
}

struct StallCase {
  const char* name;
  const char* scheme;
  bool silent_listener;  // otherwise the site's /stall-body
  const char* kind;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public PageCheckTest,
                  public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, IsCutAtTheTimeout) {
  settings_.timeout = 1;
  LoopbackSocket silent;
  silent.listen_without_accepting();
  const std::string url =
      GetParam().silent_listener
          ? fmt::format("{}://127.0.0.1:{}/", GetParam().scheme, silent.port())
          : site_.url("/stall-body");
  const auto begun = std::chrono::steady_clock::now();
  const CheckResult result = check(url);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(result.rc, ReturnCode(std::string(GetParam().kind)));
  // The site would stall for 30 s; the check must give up near 1 s.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StallTest,
    ::testing::Values(
        StallCase{"NoAnswerToRequest", "http", true, "ReadTimeout"},
        StallCase{"NoTlsHandshake", "https", true, "ConnectTimeout"},
        StallCase{"BodyStopsHalfway", "http", false, "ReadTimeout"}),
    CaseName());

TEST_F(PageCheckTest, HttpsVerifiesCertificateAndName) {
  const struct {
    SiteTls tls;
    ReturnCode rc;
  } cases[] = {
      {SiteTls::TRUSTED, 200},
      {SiteTls::UNTRUSTED, std::string("SSLCertVerificationError")},
      {SiteTls::WRONG_NAME, std::string("SSLCertVerificationError")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tls));
    TestSite tls_site(c.tls);
    add_routes(tls_site);
    tls_site.start();
    const CheckResult result = check(tls_site.url("/landing"));
    EXPECT_EQ(result.rc, c.rc);
    EXPECT_EQ(tls_site.requests().size(), c.rc == ReturnCode(200) ? 1u : 0u);
  }
}

// A check's last GET reaches the phase histograms: over HTTPS its TLS
// handshake too, and a failed walk adds nothing.
TEST_F(PageCheckTest, LastGetOfTheWalkIsTimedByPhase) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  DaemonMetrics metrics;
  const auto counts = [&metrics] {
    std::array<std::uint64_t, CHECK_PHASES.size()> c{};
    for (std::size_t p = 0; p < c.size(); ++p) {
      c[p] = metrics.page_phase[p].snapshot().count;
    }
    return c;
  };
  const auto timed_check = [&](const std::string& url) {
    return url_load_times(url, nullptr, nullptr, settings_, &metrics);
  };
  enum { kConnect = 1, kTls = 2, kFirstByte = 3, kTotal = 4 };
  ASSERT_EQ(timed_check(tls_site.url("/landing")).rc, ReturnCode(200));
  const auto after = counts();
  for (const int p : {kConnect, kTls, kFirstByte, kTotal}) {
    EXPECT_EQ(after[p], 1u) << CHECK_PHASES[p];
  }
  EXPECT_NE(timed_check("http://127.0.0.1:1/").rc, ReturnCode(200));
  EXPECT_EQ(counts(), after);
}

TEST_F(PageCheckTest, OperatorPointsTheDefaultTrustStoreAtAPrivateBundle) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  const struct {
    const char* cert_file;
    ReturnCode rc;
  } cases[] = {
      {corvane_test::test_certs().ca.c_str(), 200},
      {corvane_test::test_certs().other_ca.c_str(),
       std::string("SSLCertVerificationError")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_file);
    ASSERT_EQ(setenv("SSL_CERT_FILE", c.cert_file, 1), 0);
    init_http_client();  // as the daemon starts
    EXPECT_EQ(check(tls_site.url("/landing")).rc, c.rc);
  }
  unsetenv("SSL_CERT_FILE");
  init_http_client(corvane_test::test_certs().ca);
}

// The default trust store is read at start-up, hashed directories included:
// certificates removed afterwards still verify, as no check reads the disk.
TEST_F(PageCheckTest, DefaultTrustStoreReadsItsDirectoriesOnceAtStart) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  const std::string ca = corvane_test::test_certs().ca;
  std::FILE* pem = std::fopen(ca.c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(cert, nullptr);
  const unsigned long hash = X509_subject_name_hash(cert);
  X509_free(cert);
  corvane_test::ScopedTempDir dir;
  const std::filesystem::path hashed =
      dir.path() / fmt::format("{:08x}.0", hash);
  std::filesystem::copy_file(ca, hashed);
  ASSERT_EQ(setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1), 0);
  ASSERT_EQ(setenv("SSL_CERT_DIR",
                   ("/nonexistent/certs:" + dir.path().string()).c_str(), 1),
            0);
  init_http_client();  // as the daemon starts
  std::filesystem::remove(hashed);
  EXPECT_EQ(check(tls_site.url("/landing")).rc, ReturnCode(200));
  unsetenv("SSL_CERT_DIR");
  unsetenv("SSL_CERT_FILE");
  init_http_client(corvane_test::test_certs().ca);
}

TEST_F(PageCheckTest, HttpsCheckFitsAWorkerStack) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  // The worker outlives the test, so what it uses is never destroyed.
  static Settings& settings = *new Settings;
  static WorkQueue& urlq = *new WorkQueue;
  static ResultQueue& logq = *new ResultQueue;
  static DaemonMetrics& metrics = *new DaemonMetrics;
  start_workers(1, settings, urlq, logq, metrics);
  urlq.put({tls_site.url("/landing"),
            json_ref(R"({"positive":["^welcome home$"]})"), nullptr});
  const std::optional<CheckResult> result =
      logq.take_for(std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rc, ReturnCode(200));
  EXPECT_EQ(result->opt, (Marks{"P", ""}));
}

// ---------------------------------------------------------------------------
// Body text.

TEST_F(PageCheckTest, BodyIsDecodedByDeclaredOrGuessedCharset) {
  const struct {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/bytes/latin1-declared", R"(^Grüße$)"},
      {"/bytes/utf8-declared", R"(^Grüße$)"},
      {"/bytes/utf8-undeclared", R"(^Grüße$)"},
      {"/bytes/latin1-undeclared", R"(^Grüße$)"},
      {"/bytes/gzip", R"(^gzip body: Grüße aus Köln$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string tests = Json{{"positive", {c.pattern}}}.dump();
    const CheckResult result = check(site_.url(c.path), tests.c_str());
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(result.opt, (Marks{"P", ""}));
  }
}

// ---------------------------------------------------------------------------
// Content tests on a page.

TEST_F(PageCheckTest, RejectedPatternTurnsAnAnswerIntoAFailureWord) {
  const CheckResult result = check(
      site_.url("/landing"), R"({"positive":["welcome"],"negative":["["]})");
  EXPECT_THAT(rc_text(result.rc), StartsWith("InvalidPattern_"));
  EXPECT_EQ(result.opt, std::nullopt);
}

TEST_F(PageCheckTest, EmptyTestsGiveNoMarks) {
  for (const char* tests : {"null", "{}"}) {
    const CheckResult result = check(site_.url("/landing"), tests);
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(result.opt, std::nullopt) << tests;
  }
  const CheckResult with_other_keys =
      check(site_.url("/landing"), R"({"note":"no lists"})");
  EXPECT_EQ(with_other_keys.opt, (Marks{"", ""}));
}

}  // namespace
}  // namespace corvaned
