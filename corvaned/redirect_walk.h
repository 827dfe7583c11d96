// The redirect walk of a page check: the GETs from the checked URL to the
// answer that the check reports.
//
// Only a 301 or 302 that stays at home is followed (next_hop, a pure
// decision), and at most MAX_GETS_PER_CHECK GETs are sent. The walk turns a
// failed GET into an InternalResult; it knows nothing of timing or content
// tests, which page_check.h adds.
//
// Thread safety: any number of threads may walk at once. A walk shares
// nothing that changes with another walk: each has its own HTTP client,
// cookie store and connections. Nothing here logs.
#ifndef CORVANED_REDIRECT_WALK_H_
#define CORVANED_REDIRECT_WALK_H_

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvaned/check_failure.h"
#include "corvaned/http_fetch.h"

namespace corvaned {

// The most GETs that one check sends: the first and 19 followed redirects.
inline constexpr int MAX_GETS_PER_CHECK = 20;

// Stands in for an HTTP answer where the check got none.
struct InternalResult {
  explicit InternalResult(std::string code) : status_code(std::move(code)) {}
  const std::string& getcode() const { return status_code; }

  std::string status_code;  // the failure word
};

// What the redirect walk gives: the final answer or an InternalResult.
using WalkOutcome = std::variant<HttpAnswer, InternalResult>;

// One step of the redirect walk, as next_hop decides it: send the next GET
// to `url`,
struct FollowTo {
  std::string url;
};
// or give the answer as the site's,
struct ReportAnswer {};
// or end the walk with the failure.
using NextHop = std::variant<FollowTo, ReportAnswer, CheckFailure>;

// The redirect policy for `answer`, which the GET of `base` gave. A 301 or
// 302 whose Location is relative (no "://" in it) or contains `home_domain`
// (a case-sensitive substring test on the whole value) is followed to that
// Location resolved against `base` by resolve_reference (url.h); one that
// leaves home, and any other status, is reported. A 301 or 302 without a
// Location fails with "MissingLocation", one whose Location can't be
// resolved with "InvalidLocation" (UrlError's text as its message). It does
// not look at the target's scheme (the HTTP client refuses what is not
// http(s)) nor count the GETs (the walk does). Pure: safe from any thread,
// raises nothing but std::bad_alloc.
NextHop next_hop(const HttpAnswer& answer, const std::string& base,
                 std::string_view home_domain);

// The redirect walk. Follows redirects as next_hop decides (with
// `home_domain`), sending at most
// MAX_GETS_PER_CHECK GETs through one fresh HttpClient: a GET to a site that
// the walk has visited goes over its connection there if the site kept it open,
// and every connection closes before the walk returns. A failed GET gives an
// InternalResult with the failure's kind; a followable redirect as the last
// allowed answer gives TOO_MANY_REDIRECTS. Throws the CheckFailure that
// next_hop gives. Each network wait is bounded by `timeout` seconds; the walk
// as a whole is not.
WalkOutcome request_safe_follow(const std::string& url,
                                std::string_view home_domain,
                                long timeout = 30);

}  // namespace corvaned

#endif  // CORVANED_REDIRECT_WALK_H_
