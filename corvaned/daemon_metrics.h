// What the daemon counts about itself for --metrics: one set of series,
// owned by the daemon (daemon.h) and passed to the units that do the work,
// which update it, and rendered for a scrape by render().
//
// Every label value comes from a fixed set: check kinds, outcomes (the
// grades and the failure kinds of failure_words.h, else "other"),
// phases, Redis operations and results, event flags and sources. No URL
// ever becomes a label value: it would make one series per URL and show
// credentials written into URLs.
//
// Thread safety: any thread may update any series at any time (relaxed
// atomics, no lock); render() only reads. A worker writes only its own
// slot of running_checks.
#ifndef CORVANED_DAEMON_METRICS_H_
#define CORVANED_DAEMON_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "corvaned/failure_words.h"
#include "corvaned/metrics.h"

namespace corvaned {

inline constexpr std::array<std::string_view, 2> CHECK_KINDS = {"page", "soap"};

// The outcome label of a reported check: "ok" and "crit" for graded
// answers (a SOAP call that answered "Success" or "Value Error" included),
// then the failure kinds of failure_words.h in their order and the SOAP
// "Exception", then "other".
inline constexpr auto CHECK_OUTCOMES = [] {
  std::array<std::string_view, FAILURE_KINDS.size() + 4> outcomes{};
  std::size_t i = 0;
  outcomes[i++] = "ok";
  outcomes[i++] = "crit";
  for (const std::string_view kind : FAILURE_KINDS) outcomes[i++] = kind;
  outcomes[i++] = "Exception";
  outcomes[i++] = "other";
  return outcomes;
}();

// The outcome label for a reported check whose rc text is `rc`:
// `answered` when rc is an HTTP status or a SOAP call's answer that was
// graded (`severity` 0 is ok, else crit); otherwise the failure word's kind,
// its message part cut off ("InvalidLocation_cannot_resolve_..." gives
// "InvalidLocation", "CurlError77" gives "CurlError"), or "other".
std::string_view check_outcome(std::string_view rc, bool answered,
                               int severity);

// The phases of a page check's last GET, as libcurl times them.
inline constexpr std::array<std::string_view, 5> CHECK_PHASES = {
    "name_lookup", "connect", "tls_handshake", "first_byte", "total"};

// The queues whose depth is exposed.
inline constexpr std::array<std::string_view, 2> QUEUES = {"work", "result"};

// Redis commands by operation and result. "error" is a command that was
// tried and failed (no connection, no answer, an error or a wrong answer);
// "skipped" one refused without traffic while the back-off ran.
inline constexpr std::array<std::string_view, 4> REDIS_OPERATIONS = {
    "get", "set", "del", "scan"};
inline constexpr std::array<std::string_view, 3> REDIS_RESULTS = {"ok", "error",
                                                                  "skipped"};

// Events by flag (state change, perf) and by source (a site's result, the
// global evaluation).
inline constexpr std::array<std::string_view, 2> EVENT_FLAGS = {"state",
                                                                "perf"};
inline constexpr std::array<std::string_view, 2> EVENT_SOURCES = {"site",
                                                                  "global"};

// The streams whose dropped lines are counted (log.h).
inline constexpr std::array<std::string_view, 2> OUTPUT_STREAMS = {"stdout",
                                                                   "stderr"};

// When each check worker's current check began, so that a scrape and
// /healthz can tell how long the running checks have run. Each worker
// writes only its own slot, with a relaxed atomic store at the start and
// the end of a check; readers scan every slot without a lock. Times are
// seconds on the steady clock (steady_seconds_now()).
class RunningChecks {
 public:
  struct Ages {
    std::size_t running = 0;  // workers running a check
    double longest = 0.0;     // age of the oldest running check; 0 for none
    double shortest = 0.0;    // age of the newest running check; 0 for none
  };

  // Makes `workers` idle slots, once, before any worker uses a slot. A
  // reader may scan meanwhile: it sees no slot until all are made. Throws
  // std::logic_error when called again.
  void make_slots(std::size_t workers);

  // Worker `slot` began a check at `now`, or ended it. Lock free.
  void began(std::size_t slot, double now) {
    began_[slot].store(now, std::memory_order_relaxed);
  }
  void ended(std::size_t slot) {
    began_[slot].store(IDLE, std::memory_order_relaxed);
  }

  // The running checks as of `now`; one pass over the slots.
  Ages ages(double now) const;

 private:
  static constexpr double IDLE = std::numeric_limits<double>::quiet_NaN();
  std::unique_ptr<std::atomic<double>[]> began_;
  // Set once all slots are made, with release; readers load with acquire.
  std::atomic<std::size_t> count_{0};
};

struct DaemonMetrics {
  metrics::Gauge start_time;  // the process's, in Unix seconds

  // Checks reported, by kind and outcome.
  std::array<std::array<metrics::Counter, CHECK_OUTCOMES.size()>,
             CHECK_KINDS.size()>
      checks;
  metrics::Counter retries;         // resubmissions
  metrics::Counter final_failures;  // a run of failures that ended reported
  // Checks this host could not make (no descriptor or memory): no result.
  metrics::Counter checks_not_made;
  std::array<metrics::Histogram, CHECK_KINDS.size()> check_duration;
  std::array<metrics::Histogram, CHECK_PHASES.size()> page_phase;

  // Set by the scrape from the queues' own counts.
  std::array<metrics::Gauge, QUEUES.size()> queue_depth;
  metrics::Gauge workers;       // started
  metrics::Gauge workers_busy;  // running a check now
  RunningChecks running_checks;

  metrics::Counter iterations;  // iterations started
  // When the last iteration started, in seconds on the main loop's clock;
  // NaN before the first. For /healthz, not exposed.
  metrics::Gauge last_iteration_start{std::numeric_limits<double>::quiet_NaN()};
  // The same moment in Unix seconds, for the exposition.
  metrics::Gauge last_iteration_start_time;
  metrics::Gauge last_iteration_load;   // reading and filtering the list
  metrics::Gauge last_iteration_queue;  // queueing its checks
  metrics::Counter iteration_overruns;  // the sleep would have been negative
  // For /healthz, not exposed, on the main loop's clock: the start of the
  // first iteration since this shard's check-list was last read empty; NaN
  // while it is empty and before the first iteration.
  metrics::Gauge checks_owed_since{std::numeric_limits<double>::quiet_NaN()};
  // For /healthz, not exposed: when the result stage last handled a result
  // (put it back for a retry or reported it), in steady_seconds_now()
  // seconds; NaN before the first.
  metrics::Gauge last_result_handled{std::numeric_limits<double>::quiet_NaN()};

  std::array<std::array<metrics::Counter, REDIS_RESULTS.size()>,
             REDIS_OPERATIONS.size()>
      redis_commands;
  metrics::Counter redis_error_lines;
  metrics::Counter redis_reconnects;
  metrics::Gauge redis_connected;

  std::array<std::array<metrics::Counter, EVENT_SOURCES.size()>,
             EVENT_FLAGS.size()>
      events;
  metrics::Counter event_send_failures;
  metrics::Counter event_connection_opens;

  // Set by the scrape from the log's own counts: lines of standard output,
  // and texts of the error stream, dropped while nobody read them.
  std::array<metrics::Gauge, OUTPUT_STREAMS.size()> log_lines_dropped;

  metrics::Gauge global_response_time{std::numeric_limits<double>::quiet_NaN()};
  metrics::Gauge global_grade{std::numeric_limits<double>::quiet_NaN()};

  void count_check(std::size_t kind, std::string_view outcome);
  // The phases of a page check's last GET in the order of CHECK_PHASES,
  // each in seconds from the start of the transfer; a NaN phase (one the
  // transfer did not reach) is left out.
  void observe_page_phases(
      const std::array<double, CHECK_PHASES.size()>& seconds);
  // `written` events, and `failed` ones that were dropped, of one flag
  // (state change or not) and source.
  void count_events(bool state_change, bool global, std::uint64_t written,
                    std::uint64_t failed);
};

// The wall clock in Unix seconds, as the exposition gives times.
double unix_seconds_now();

// The steady clock in seconds with a fraction, for ages and time-outs: only
// the difference of two readings means anything.
double steady_seconds_now();

// The exposition of `m` (Prometheus text format 0.0.4).
std::string render(const DaemonMetrics& m);

}  // namespace corvaned

#endif  // CORVANED_DAEMON_METRICS_H_
