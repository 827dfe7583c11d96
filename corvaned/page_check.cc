#include "corvaned/page_check.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/pattern_search.h"
#include "corvaned/text.h"
#include "corvaned/text_decoding.h"
#include "corvaned/url.h"

namespace corvaned {

const char* const HOME_DOMAIN = CORVANED_HOME_DOMAIN;

namespace {

// Whether the pattern at `index` of `list_name` is found in `text`.
bool found(const Json& pattern, const std::string& list_name, std::size_t index,
           const std::string& text, bool text_is_utf8,
           const SearchBudget& budget) {
  if (!pattern.is_string()) {
    throw CheckFailure(NON_TEXT_PATTERN,
                       fmt::format("{} pattern {} is not a text: {}", list_name,
                                   index + 1, pattern.dump()));
  }
  return pattern_found(pattern.get_ref<const std::string&>(), text,
                       text_is_utf8, budget);
}

// Appends one mark per pattern of tests[key]: `hit` when found, the other
// mark when not.
void mark_list(const Json& tests, const char* key, char hit, char miss,
               const std::string& text, bool text_is_utf8,
               const SearchBudget& budget, std::string& marks) {
  const auto it = tests.find(key);
  if (it == tests.end()) return;
  if (!it->is_array()) {
    throw CheckFailure(INVALID_TESTS,
                       fmt::format("\"{}\" is not a list of patterns", key));
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    marks.push_back(found((*it)[i], key, i, text, text_is_utf8, budget) ? hit
                                                                        : miss);
  }
}

}  // namespace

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

bool has_content_tests(const Json* tests) {
  if (tests == nullptr || tests->is_null()) return false;
  if (tests->is_object() || tests->is_array()) return !tests->empty();
  if (tests->is_string()) return !tests->get_ref<const std::string&>().empty();
  if (tests->is_boolean()) return tests->get<bool>();
  if (tests->is_number()) return tests->get<double>() != 0.0;
  return true;
}

Marks page_content_perform_tests(
    const std::string& text, const Json& tests,
    std::chrono::steady_clock::duration time_limit) {
  Marks marks;
  if (!tests.is_object()) return marks;
  const SearchBudget budget(time_limit);
  const bool text_is_utf8 = is_valid_utf8(text);
  mark_list(tests, "positive", 'P', 'F', text, text_is_utf8, budget,
            marks.positive);
  mark_list(tests, "negative", 'F', 'P', text, text_is_utf8, budget,
            marks.negative);
  return marks;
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
