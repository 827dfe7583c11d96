// The retest table `site_retest_list`: which results of a site that gave no
// answer are put back on the work queue and which is reported. A URL that
// keeps failing is tried SITE_RETRY_COUNT + 2 times in a row; only its last
// failure is reported. Every failed result of a retest key counts against
// the same entry, whichever request produced it.
//
// An entry lives only while its run is in flight: the run's first failure
// makes it, and the run's answer or last failure erases it. Every
// resubmission gives a result, so the table holds at most one entry per
// request queued or being checked, however the check-list changes.
//
// Pure bookkeeping, no I/O. Not thread safe: the result stage owns it.
#ifndef CORVANED_RETEST_TABLE_H_
#define CORVANED_RETEST_TABLE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvaned/records.h"

namespace corvaned {

// What the stage does with one result.
struct RetestVerdict {
  // Put a resubmission on the work queue; the result is finished.
  bool resubmit = false;
  // A failure whose retries are spent: reported without a perf event.
  bool final_failure = false;
  // The INFO line to write, when the result starts or ends a run.
  std::optional<std::string> line;
};

class RetestTable {
 public:
  // Updates the table for `result` and says what to do with it.
  RetestVerdict on_result(const CheckResult& result);

  // Resubmissions still allowed for `key`; nullopt when it has no entry.
  std::optional<int> retries_left(const std::string& key) const;

  std::size_t size() const { return retry_count_.size(); }

 private:
  // Retest key -> `retry_count`, the resubmissions still allowed.
  std::unordered_map<std::string, int> retry_count_;
};

}  // namespace corvaned

#endif  // CORVANED_RETEST_TABLE_H_
