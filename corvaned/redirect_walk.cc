/*
 * Alternates between a GET and a decision on its answer, until the decision is to report or fail
 * or the GETs run out. Each followed target becomes both the next address and the base for
 * resolving the Location after it. Network failures are returned as values, but redirect failures
 * are thrown, so a caller must handle both.
 */
#include "corvaned/redirect_walk.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corvaned/failure_words.h"
#include "corvaned/url.h"

namespace corvaned {

NextHop next_hop(const HttpAnswer& answer, const std::string& base,
                 std::string_view home_domain) {
  // A 307 or 308 is therefore reported, not followed.
  if (answer.status != 301 && answer.status != 302) return ReportAnswer{};
  const std::optional<std::string> location = answer.header("location");
  if (!location) {
    return CheckFailure(
        MISSING_LOCATION,
        fmt::format("{} answer has no 'location' header", answer.status));
  }
  // Plain substring tests on the whole value, as operators configure them.
  if (location->find("://") != std::string::npos &&
      location->find(home_domain) == std::string::npos) {
    return ReportAnswer{};  // a redirect that leaves home is the site's answer
  }
  try {
    return FollowTo{resolve_reference(base, *location)};
  } catch (const UrlError& e) {
    return CheckFailure(INVALID_LOCATION, e.what());
  }
}

WalkOutcome request_safe_follow(const std::string& url,
                                std::string_view home_domain, long timeout) {
  std::unique_ptr<HttpClient> client;
  std::string current = url;
  for (int followed = 0; followed < MAX_GETS_PER_CHECK; ++followed) {
    HttpAnswer answer;
    try {
      // Made inside the try, so a FetchError from construction would also become a result; later
      // hops reuse it.
      if (!client) client = std::make_unique<HttpClient>(timeout);
      answer = client->get(current);
    } catch (const FetchError& e) {
      return InternalResult(failure_word(e.kind));
    }
    NextHop hop = next_hop(answer, current, home_domain);
    if (auto* follow = std::get_if<FollowTo>(&hop)) {
      current = std::move(follow->url);
    } else if (const auto* failure = std::get_if<CheckFailure>(&hop)) {
      throw *failure;
    } else {
      return answer;
    }
  }
  // The 20th answer's redirect was resolved, but its target is never fetched.
  return InternalResult(TOO_MANY_REDIRECTS);
}

}  // namespace corvaned
