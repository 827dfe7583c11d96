// The result stage: the one thread that takes results from the result
// queue. A site that gave no answer is put back on the work queue at once,
// up to seven times, and only its eighth failed attempt in a row is
// reported. Every result that is not put back is counted in the totals and
// handed to the site evaluation.
//
// The stage owns its retest table, its Redis client and its event
// connection; it holds the connection while results keep coming and closes
// it after a take wait without results.
#ifndef CORVANED_RESULT_STAGE_H_
#define CORVANED_RESULT_STAGE_H_

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/site_evaluation.h"
#include "corvaned/store.h"

namespace corvaned {

// How long a take from the result queue waits before the stage closes an
// idle event connection.
inline constexpr std::chrono::seconds RESULT_TAKE_WAIT{45};

class ResultStage {
 public:
  struct Options {
    std::chrono::milliseconds take_wait = RESULT_TAKE_WAIT;
    // Redis back-off bounds; see Store.
    std::chrono::milliseconds store_min_backoff{1000};
    std::chrono::milliseconds store_max_backoff{60000};
    // Where the Redis back-off reads the time; none: the steady clock.
    std::function<Store::Clock::time_point()> store_clock;
  };

  // Reads key_prefix, redis_host and timeout once; the store connects at
  // its first command. `settings`, `urlq` and `stats` must outlive the
  // stage. Not thread safe: one thread runs the stage.
  ResultStage(const Settings& settings, WorkQueue& urlq, GlobalStats& stats,
              Options options);
  ResultStage(const ResultStage&) = delete;
  ResultStage& operator=(const ResultStage&) = delete;

  // One take from `logq`, waiting at most the take wait, and the handling
  // of what it gave. When nothing came and a connection is held, writes the
  // debug line and closes and drops it. Returns whether a result came.
  bool step(ResultQueue& logq);

  // Handles one result: resubmits it, or counts it and evaluates it. May
  // end the process (see evaluate_site_result).
  void handle(CheckResult result);

  // step() for ever.
  [[noreturn]] void run(ResultQueue& logq);

  // For tests: whether an event connection is held, and the retries left
  // for a retest key (nullopt when it has no entry).
  bool holds_connection() const { return state_.connection != nullptr; }
  std::optional<int> retries_left(const std::string& key) const;

 private:
  const Settings& settings_;
  WorkQueue& urlq_;
  GlobalStats& stats_;
  const Options options_;
  Store store_;
  StageState state_;
  // site_retest_list: retest key -> resubmissions still allowed.
  std::unordered_map<std::string, int> site_retest_list_;
};

// The body of the result-stage thread, with the real take wait. Never
// returns; an error that escapes the stage ends the process with status 1.
// Its arguments must outlive the thread.
[[noreturn]] void log_thread(const Settings& settings, ResultQueue& logq,
                             WorkQueue& urlq, GlobalStats& stats);

}  // namespace corvaned

#endif  // CORVANED_RESULT_STAGE_H_
