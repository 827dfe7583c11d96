#include "corvaned/page_check.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "corvaned/daemon_metrics.h"
#include "corvaned/failure_words.h"
#include "corvaned/text_decoding.h"

namespace corvaned {

CheckResult url_load_times(const std::string& url, const JsonRef& tests,
                           const EntryRef& item, const Settings& settings,
                           DaemonMetrics* metrics) {
  CheckResult result;
  result.url = url;
  result.tests = tests;
  result.item = item;

  result.start = now_local();
  WalkOutcome outcome = InternalResult(std::string());
  try {
    outcome = request_safe_follow(url, settings.home_domain, settings.timeout);
  } catch (const LocalResourceError&) {
    throw;  // no result of the site's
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
        // change: a page near the body limit is never held twice. Its
        // share of the budget then counts the text, until the answer goes.
        const std::string content_type =
            answer->header("content-type").value_or("");
        try {
          text = decode_body_text(std::move(answer->body), content_type,
                                  &answer->body_hold);
        } catch (const TextTooLarge&) {
          // What a body over the limit gives: the same word, the tests
          // run on no text. The body is gone already; so goes its share.
          result.rc = RESPONSE_TOO_LARGE;
          answer->body_hold.resize(0);
        }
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
