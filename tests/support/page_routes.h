// The pages of the loopback web site (test_site.h) that the page check's
// tests walk, and the small helpers those tests share.
//
// add_routes() registers, on a site not yet started:
//   /hop/N              N redirects (302, relative Location), then 200
//   /redirect?status=S&to=T&name=N&body=B
//                       status S (302), header N ("Location") set to T when
//                       given, body B
//   /list?filter[]=x    302 to a relative Location that adds page=2, then
//                       "page two"
//   /landing            "welcome home"
//   /rel/a/b            302 to "../c/d", which gives 302 to "e", which is
//                       /rel/c/e: "resolved"
//   /cookie/set         302 to /cookie/check with a cookie, which answers
//                       with the Cookie header it was sent
//   /stall-body         headers and a first part of the body, then stalls
//                       until the site stops
//   /bytes/NAME         "Grüße" in a charset (latin1-declared,
//                       utf8-declared, utf8-undeclared, latin1-undeclared),
//                       "gzip body: Grüße aus Köln" gzip-encoded (gzip),
//                       "“5 €”" in windows-1252 declared as ISO-8859-1
//                       (windows-1252-as-latin1), or "<!DOCTYPE html>"
//                       after a UTF-8 byte-order mark (utf8-bom)
//
// PageSiteTest is a fixture with that site started.
//
// Part of corvane_test_site. Thread safety: add_routes() runs on the test
// thread before start(); the handlers run on the site's threads and share
// nothing that changes. The helpers are pure.
#ifndef TESTS_SUPPORT_PAGE_ROUTES_H_
#define TESTS_SUPPORT_PAGE_ROUTES_H_

#include <string>

#include <gtest/gtest.h>

#include "corvaned/http_fetch.h"
#include "corvaned/page_check.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "tests/support/certs.h"
#include "tests/support/test_site.h"

namespace corvane_test {

// Registers the pages above on `site`, which must outlive its handlers.
void add_routes(TestSite& site);

// Names a parameterised case after its `name` field.
struct CaseName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& param) const {
    return param.param.name;
  }
};

// `text` encoded for a URL's query, as a value.
std::string query_value(const std::string& text);

// A check's rc as a text: the status code's digits or the failure word.
std::string rc_text(const corvaned::ReturnCode& rc);

// The JSON `text`, parsed, as a check request holds it. Throws
// nlohmann::json::parse_error when it is not JSON.
corvaned::JsonRef json_ref(const char* text);

// A started site with the pages above, the test CA as the only trust
// anchor, and whole checks of its pages with a 5 s time-out.
class PageSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { corvaned::init_http_client(test_certs().ca); }
  void SetUp() override {
    add_routes(site_);
    site_.start();
    settings_.timeout = 5;
  }

  // url_load_times of `url` with the content tests `tests` (JSON), if any.
  corvaned::CheckResult check(const std::string& url,
                              const char* tests = nullptr) {
    return corvaned::url_load_times(url, tests ? json_ref(tests) : nullptr,
                                    nullptr, settings_);
  }

  TestSite site_;
  corvaned::Settings settings_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_PAGE_ROUTES_H_
