#include "corvaned/redirect_walk.h"

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/failure_words.h"
#include "corvaned/page_check.h"
#include "tests/support/certs.h"
#include "tests/support/page_routes.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using corvane_test::add_routes;
using corvane_test::CaseName;
using corvane_test::json_ref;
using corvane_test::query_value;
using corvane_test::SiteTls;
using corvane_test::TestSite;
using ::testing::Each;
using ::testing::StartsWith;

// The walk's tests go through the whole check, url_load_times, whose marks
// show which answer the walk reported.
// The home domain of these tests: not the build's, so that the walk is seen
// to take the one it is given.
const std::string HOME = "corp.example";

class RedirectWalkTest : public corvane_test::PageSiteTest {
 protected:
  void SetUp() override {
    PageSiteTest::SetUp();
    settings_.home_domain = HOME;
  }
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
  std::string upper_home = HOME;
  for (char& c : upper_home) c = static_cast<char>(std::toupper(c));
  const auto fill = [&](std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{home}", HOME},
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
    EXPECT_EQ(hop_text(next_hop(answer, c.from, HOME)), fill(c.hop));
  }
}

// ---------------------------------------------------------------------------
// The redirect walk.

TEST_F(RedirectWalkTest, NineteenFollowedRedirectsThen200TakeTwentyGets) {
  const std::string url = site_.url("/hop/19");
  const CheckResult result = check(url);
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(site_.requests().size(), 20u);
  EXPECT_EQ(site_.requests_for("/hop/0"), 1);
  EXPECT_EQ(result.url, url);  // never the URL of a later hop
  EXPECT_LE(result.start, result.end);
}

TEST_F(RedirectWalkTest, TwentiethFollowableRedirectEndsWithoutTwentyFirstGet) {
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

class LocationTest : public RedirectWalkTest,
                     public ::testing::WithParamInterface<LocationCase> {};

TEST_P(LocationTest, FollowsOnlyRelativeAndHomeTargets) {
  std::string location = GetParam().location;
  std::string upper_home = HOME;
  for (char& c : upper_home) c = static_cast<char>(std::toupper(c));
  const auto replace = [&](const std::string& key, const std::string& value) {
    for (auto at = location.find(key); at != std::string::npos;
         at = location.find(key)) {
      location.replace(at, key.size(), value);
    }
  };
  replace("{base}", fmt::format("127.0.0.1:{}", site_.port()));
  replace("{home}", HOME);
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

TEST_F(RedirectWalkTest, RelativeLocationResolvesAgainstTheUrlThatGaveIt) {
  const CheckResult result = check(site_.url("/rel/a/b"));
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(site_.requests_for("/rel/c/e"), 1);
  EXPECT_EQ(site_.requests().size(), 3u);
}

TEST_F(RedirectWalkTest, RedirectWithoutLocationGivesKindAndMessage) {
  const CheckResult result = check(site_.url("/redirect?status=301&body=gone"),
                                   R"({"positive":["."],"negative":["."]})");
  EXPECT_EQ(result.rc,
            ReturnCode(std::string(
                "MissingLocation_301_answer_has_no_'location'_header")));
  EXPECT_EQ(result.opt, (Marks{"F", "P"}));  // tested on the empty text
}

// Sites use URLs that RFC 3986 does not allow raw, and libcurl fetches
// them: a redirect from such a URL is followed like any other.
TEST_F(RedirectWalkTest, RedirectFromAUrlWithRawBracketsIsFollowed) {
  const CheckResult result =
      check(site_.url("/list?filter[]=x"), R"({"positive":["page two"]})");
  EXPECT_EQ(result.rc, ReturnCode(200));
  EXPECT_EQ(result.opt, (Marks{"P", ""}));
  const auto seen = site_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/list?filter[]=x");  // as the check-list has it
  EXPECT_EQ(seen[1].target, "/list?filter%5B%5D=x&page=2");
}

// Only http and https URLs are fetched, whether the check-list or a Location
// names them; a text without "://" counts as relative, and libcurl would
// guess http for one that names no scheme of its own.
TEST_F(RedirectWalkTest, NoOtherSchemeIsFetchedNorGuessed) {
  TestSite other;
  add_routes(other);
  other.start();
  const std::string address = fmt::format("127.0.0.1:{}", other.port());
  const std::string named = fmt::format("localhost:{}", other.port());
  const struct {
    const char* name;
    std::string url;  // as the check-list has it
    std::string word = UNSUPPORTED_PROTOCOL;
  } cases[] = {
      {"LocationOfAnotherScheme", site_.url("/redirect?to=file:/etc/hostname")},
      {"LocationOfHostAndPort",
       site_.url("/redirect?to=" + query_value(named + "/landing"))},
      // No URI reference at all: a scheme starts with a letter.
      {"LocationOfAddressAndPort",
       site_.url("/redirect?to=" + query_value(address + "/")),
       INVALID_LOCATION},
      {"ListedHostAndPort", named + "/landing"},
      {"ListedAddressAndPort", address + "/landing"},
      {"ListedHostOnly", "localhost"},
      {"ListedNetworkPath", "//" + address + "/landing"},
      {"ListedOtherScheme", "ftp://" + address + "/landing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane_test::rc_text(check(c.url).rc).substr(0, c.word.size()),
              c.word);
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(RedirectWalkTest, LocationWithOneSlashAfterTheSchemeIsNeverFetched) {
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

TEST_F(RedirectWalkTest, CookieOfFirstHopGoesWithSecondButNotWithNextCheck) {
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
    : public RedirectWalkTest,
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
  const std::string back_home = home.url(fmt::format("/landing?from={}", HOME));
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

TEST_F(RedirectWalkTest, RequestsNameTheDaemon) {
  check(site_.url("/landing"));
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_THAT(site_.requests()[0].header("User-Agent"),
              StartsWith("corvaned/"));
}

}  // namespace
}  // namespace corvaned
