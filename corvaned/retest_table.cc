#include "corvaned/retest_table.h"

#include <fmt/format.h>

#include "corvaned/result_rules.h"

namespace corvaned {

// The three INFO texts are fixed, "res[rc]" and the missing blanks before
// the brackets included: operators' log filters match them. Do not correct.
RetestVerdict RetestTable::on_result(const CheckResult& result) {
  const std::string& key = retest_key(result);
  const auto entry = retry_count_.find(key);
  RetestVerdict verdict;
  if (!is_answer(result)) {
    if (entry == retry_count_.end()) {
      verdict.resubmit = true;
      verdict.line = fmt::format(
          "INFO Resubmitting because of site failure(res[rc]={}): {}",
          rc_text(result), result.url);
      retry_count_.emplace(key, SITE_RETRY_COUNT);
    } else if (entry->second > 0) {
      verdict.resubmit = true;
      --entry->second;
    } else {
      verdict.final_failure = true;
      verdict.line =
          "INFO Final resubmission resulted in another failure: " + result.url;
      retry_count_.erase(entry);
    }
  } else if (entry != retry_count_.end()) {
    verdict.line = fmt::format(
        "INFO Resubmission resulted in a successful response(res[rc]={}): {}",
        rc_text(result), result.url);
    retry_count_.erase(entry);
  }
  return verdict;
}

std::optional<int> RetestTable::retries_left(const std::string& key) const {
  const auto it = retry_count_.find(key);
  if (it == retry_count_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvaned
