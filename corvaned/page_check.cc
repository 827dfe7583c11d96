#include "corvaned/page_check.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/text_decoding.h"
#include "corvaned/url.h"

namespace corvaned {

const char* const HOME_DOMAIN = CORVANED_HOME_DOMAIN;

NextHop next_hop(const HttpAnswer& answer, const std::string& base) {
  if (answer.status != 301 && answer.status != 302) return ReportAnswer{};
  const std::optional<std::string> location = answer.header("location");
  if (!location) {
    return CheckFailure(
        MISSING_LOCATION,
        fmt::format("{} answer has no 'location' header", answer.status));
  }
  // Plain substring tests on the whole value, as operators configure them.
  if (location->find("://") != std::string::npos &&
      location->find(HOME_DOMAIN) == std::string::npos) {
    return ReportAnswer{};  // a redirect that leaves home is the site's answer
  }
  try {
    return FollowTo{resolve_reference(base, *location)};
  } catch (const UrlError& e) {
    return CheckFailure(INVALID_LOCATION, e.what());
  }
}

WalkOutcome request_safe_follow(const std::string& url, long timeout) {
  std::unique_ptr<HttpClient> client;
  std::string current = url;
  for (int followed = 0; followed < MAX_GETS_PER_CHECK; ++followed) {
    HttpAnswer answer;
    try {
      if (!client) client = std::make_unique<HttpClient>(timeout);
      answer = client->get(current);
    } catch (const FetchError& e) {
      return InternalResult(failure_word(e.kind));
    }
    NextHop hop = next_hop(answer, current);
    if (auto* follow = std::get_if<FollowTo>(&hop)) {
      current = std::move(follow->url);
    } else if (const auto* failure = std::get_if<CheckFailure>(&hop)) {
      throw *failure;
    } else {
      return answer;
    }
  }
  return InternalResult(TOO_MANY_REDIRECTS);
}

CheckResult url_load_times(const std::string& url, const JsonRef& tests,
                           const JsonRef& item, const Settings& settings,
                           DaemonMetrics* metrics) {
  CheckResult result;
  result.url = url;
  result.tests = tests;
  result.item = item;

  result.start = now_local();
  WalkOutcome outcome = InternalResult(std::string());
  try {
    outcome = request_safe_follow(url, settings.timeout);
  } catch (const CheckFailure& e) {
    outcome = InternalResult(failure_word(e.kind, e.message));
  } catch (const std::exception& e) {
    outcome = InternalResult(failure_word(INTERNAL_ERROR, e.what()));
  }
  result.end = now_local();

  if (const auto* answer = std::get_if<HttpAnswer>(&outcome)) {
    result.rc = answer->status;
    if (metrics != nullptr) {
      const HttpAnswer::Times& t = answer->times;
      metrics->observe_page_phases(
          {t.name_lookup, t.connect, t.tls_handshake, t.first_byte, t.total});
    }
  } else {
    result.rc = std::get<InternalResult>(outcome).getcode();
  }
  result.opt.reset();

  if (has_content_tests(tests.get())) {
    try {
      std::string text;  // a walk without an answer is tested on ""
      if (auto* answer = std::get_if<HttpAnswer>(&outcome)) {
        // The body becomes the text, in its own buffer when it needs no
        // change: a page near the body limit is never held twice.
        const std::string content_type =
            answer->header("content-type").value_or("");
        text = decode_body_text(std::move(answer->body), content_type);
      }
      result.opt = page_content_perform_tests(text, *tests);
    } catch (const CheckFailure& e) {
      result.rc = failure_word(e.kind, e.message);
    } catch (const std::exception& e) {
      result.rc = failure_word(INTERNAL_ERROR, e.what());
    }
  }
  return result;
}

}  // namespace corvaned
