// The result stage: the one thread that takes results from the result
// queue. A site that gave no answer is put back on the work queue at once,
// up to seven times, and only its eighth failed attempt in a row is
// reported. Every result that is not put back is counted in the totals and
// handed to the site evaluation.
//
// The stage owns its retest table; its record store and its event reporter
// are given to it, and it alone uses them. It holds the reporter's
// connection while results keep coming and closes it after a take wait
// without results.
//
// Once a stop is requested (shutdown.h), the stage puts nothing back for a
// retry: such a failure is dropped unreported and counted. When the stop
// asks it to finish, it handles the results already waiting, closes its
// connection and returns from run(). Once the grace period has passed since
// the request, it handles no result: each one it takes is counted as left
// unreported, neither sent nor stored. While stopping it sends each event
// under Shutdown::enter_send(), so that an abandoned stage sends nothing.
#ifndef CORVANED_RESULT_STAGE_H_
#define CORVANED_RESULT_STAGE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvaned/listed_urls.h"
#include "corvaned/records.h"
#include "corvaned/retest_table.h"
#include "corvaned/settings.h"
#include "corvaned/shutdown.h"
#include "corvaned/site_evaluation.h"

namespace corvaned {

struct DaemonMetrics;
class EventReporter;
class RecordStore;

// How long a take from the result queue waits before the stage closes an
// idle event connection.
inline constexpr std::chrono::seconds RESULT_TAKE_WAIT{45};

// The most results that the stage takes from the queue at once. Their
// stored records are read in one round trip to Redis; each new one is
// written as soon as its events are sent, and the answers are read in one
// pass at the end: under load, the stage keeps up with the workers.
inline constexpr std::size_t RESULT_BATCH_MAX = 256;

// How long a take waits while the daemon stops, so that the stage soon
// sees that it is asked to finish.
inline constexpr std::chrono::milliseconds STOPPING_TAKE_WAIT{50};

class ResultStage {
 public:
  // Reads key_prefix once. `settings`, `urlq`, `stats`, `store`,
  // `reporter` and `metrics` must outlive the stage. Not thread safe: one
  // thread runs the stage.
  ResultStage(const Settings& settings, WorkQueue& urlq, GlobalStats& stats,
              RecordStore& store, EventReporter& reporter,
              DaemonMetrics& metrics,
              std::chrono::milliseconds take_wait = RESULT_TAKE_WAIT);
  ~ResultStage();
  ResultStage(const ResultStage&) = delete;
  ResultStage& operator=(const ResultStage&) = delete;

  // One take from `logq` of every result that waits (at most
  // RESULT_BATCH_MAX), waiting at most the take wait for the first, and the
  // handling of what it gave. When nothing came and a connection is held,
  // writes the debug line and closes and drops it (not while stopping, when the
  // wait is STOPPING_TAKE_WAIT). Returns whether a result came.
  bool step(ResultQueue& logq);

  // Handles one result: resubmits it, or counts it and evaluates it. May
  // end the process (see BatchEvaluation::evaluate_next).
  void handle(CheckResult result);

  // Handles `results` in order as handle() does each, and writes the same
  // lines: a result is handled only once the one before it is done. Notes
  // the time in DaemonMetrics::last_result_handled. Those
  // reported share one BatchEvaluation. An event error ends the process
  // with the later results untouched: no line, not counted, not put back.
  void handle_all(std::vector<CheckResult> results);

  // step() until the stop of follow_shutdown() asks the stage to finish
  // (for ever without one); then handles what waits in `logq` without
  // waiting, closes the event connection and tells the stop.
  void run(ResultQueue& logq);

  // From now on, stops as `shutdown` says. It must outlive the stage.
  void follow_shutdown(Shutdown& shutdown) { shutdown_ = &shutdown; }

  // From now on, whenever `listed` has a newer set, forgets what the stage
  // remembers of URLs that are no longer listed, and once Redis answers,
  // removes the changes owed for entries that left the list while the
  // daemon was down. `listed` must outlive the stage.
  void follow_check_list(const ListedUrls& listed) { listed_ = &listed; }

  // For tests: how many URLs the stage remembers.
  std::size_t remembered_urls() const { return state_.memory.size(); }

  // For tests: the retries left for a retest key (nullopt when it has no
  // entry).
  std::optional<int> retries_left(const std::string& key) const {
    return retest_.retries_left(key);
  }

 private:
  // Constant after construction.
  const Settings& settings_;
  WorkQueue& urlq_;
  GlobalStats& stats_;
  DaemonMetrics& metrics_;
  const std::chrono::milliseconds take_wait_;

  StageState state_;
  RetestTable retest_;
  const ListedUrls* listed_ = nullptr;
  std::uint64_t listed_version_ = 0;
  // Whether sweep_owed_changes() has had its answer from Redis.
  bool owed_swept_ = false;
  Shutdown* shutdown_ = nullptr;
  // Whether a stop was requested and its grace period has passed; once
  // true, stays true.
  bool past_grace();
  std::optional<std::chrono::steady_clock::time_point> grace_end_;
  // The given reporter, with its sends under Shutdown::enter_send() once a
  // stop was requested; what state_.reporter points to.
  std::unique_ptr<EventReporter> guarded_reporter_;
};

}  // namespace corvaned

#endif  // CORVANED_RESULT_STAGE_H_
