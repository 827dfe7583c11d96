#include "corvaned/daemon_metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace corvaned {
namespace {

std::size_t outcome_index(std::string_view outcome) {
  const auto it =
      std::find(CHECK_OUTCOMES.begin(), CHECK_OUTCOMES.end(), outcome);
  return it == CHECK_OUTCOMES.end()
             ? CHECK_OUTCOMES.size() - 1  // "other"
             : static_cast<std::size_t>(it - CHECK_OUTCOMES.begin());
}

}  // namespace

std::string_view check_outcome(std::string_view rc, bool answered,
                               int severity) {
  if (answered) return severity == 0 ? "ok" : "crit";
  // Whole words first: one of them holds "_" of its own.
  if (const std::size_t i = outcome_index(rc); i + 1 < CHECK_OUTCOMES.size()) {
    return CHECK_OUTCOMES[i];
  }
  std::string_view kind = rc.substr(0, rc.find('_'));
  if (kind.starts_with(CURL_ERROR)) kind = CURL_ERROR;
  return CHECK_OUTCOMES[outcome_index(kind)];
}

void DaemonMetrics::count_check(std::size_t kind, std::string_view outcome) {
  checks[kind][outcome_index(outcome)].add();
}

void DaemonMetrics::observe_page_phases(
    const std::array<double, CHECK_PHASES.size()>& seconds) {
  for (std::size_t p = 0; p < seconds.size(); ++p) {
    if (!std::isnan(seconds[p])) page_phase[p].observe(seconds[p]);
  }
}

void DaemonMetrics::count_events(bool state_change, bool global,
                                 std::uint64_t written, std::uint64_t failed) {
  if (written != 0) events[state_change ? 0 : 1][global ? 1 : 0].add(written);
  if (failed != 0) event_send_failures.add(failed);
}

double unix_seconds_now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DaemonMetrics& daemon_metrics() {
  static DaemonMetrics m;
  return m;
}

std::string render(const DaemonMetrics& m) {
  metrics::Exposition e;
  e.family("corvaned_build_info", "gauge",
           "Always 1; the version of the running daemon is its label.");
  e.sample("corvaned_build_info", {{"version", CORVANED_VERSION}},
           std::uint64_t{1});
  e.family("corvaned_start_time_seconds", "gauge",
           "When the daemon started, in Unix seconds.");
  e.sample("corvaned_start_time_seconds", {}, m.start_time.value());

  e.family("corvaned_checks_total", "counter",
           "Checks reported, by kind and outcome (ok, crit, or the failure "
           "kind).");
  for (std::size_t k = 0; k < CHECK_KINDS.size(); ++k) {
    for (std::size_t o = 0; o < CHECK_OUTCOMES.size(); ++o) {
      e.sample("corvaned_checks_total",
               {{"kind", CHECK_KINDS[k]}, {"outcome", CHECK_OUTCOMES[o]}},
               m.checks[k][o].value());
    }
  }
  e.family("corvaned_check_retries_total", "counter",
           "Checks put back on the work queue after giving no answer.");
  e.sample("corvaned_check_retries_total", {}, m.retries.value());
  e.family("corvaned_check_final_failures_total", "counter",
           "Runs of failed attempts that ended reported as a failure.");
  e.sample("corvaned_check_final_failures_total", {}, m.final_failures.value());
  e.family("corvaned_check_duration_seconds", "histogram",
           "Time a check took, redirects and SOAP calls included.");
  for (std::size_t k = 0; k < CHECK_KINDS.size(); ++k) {
    e.histogram("corvaned_check_duration_seconds", {{"kind", CHECK_KINDS[k]}},
                m.check_duration[k]);
  }
  e.family("corvaned_page_phase_seconds", "histogram",
           "Phases of a page check's last GET, each from the start of that "
           "GET, as libcurl times them.");
  for (std::size_t p = 0; p < CHECK_PHASES.size(); ++p) {
    e.histogram("corvaned_page_phase_seconds", {{"phase", CHECK_PHASES[p]}},
                m.page_phase[p]);
  }

  e.family("corvaned_queue_depth", "gauge",
           "Items waiting: checks on the work queue, results on the result "
           "queue.");
  for (std::size_t q = 0; q < QUEUES.size(); ++q) {
    e.sample("corvaned_queue_depth", {{"queue", QUEUES[q]}},
             m.queue_depth[q].value());
  }
  e.family("corvaned_workers", "gauge", "Check workers started.");
  e.sample("corvaned_workers", {}, m.workers.value());
  e.family("corvaned_workers_busy", "gauge",
           "Check workers running a check now.");
  e.sample("corvaned_workers_busy", {}, m.workers_busy.value());

  e.family("corvaned_iterations_total", "counter",
           "Iterations started: check-list read and checks queued.");
  e.sample("corvaned_iterations_total", {}, m.iterations.value());
  e.family("corvaned_last_iteration_start_time_seconds", "gauge",
           "When the last iteration started, in Unix seconds.");
  e.sample("corvaned_last_iteration_start_time_seconds", {},
           m.last_iteration_start_time.value());
  e.family("corvaned_last_iteration_load_seconds", "gauge",
           "Time the last iteration took to read the check-list.");
  e.sample("corvaned_last_iteration_load_seconds", {},
           m.last_iteration_load.value());
  e.family("corvaned_last_iteration_queue_seconds", "gauge",
           "Time the last iteration took to queue its checks.");
  e.sample("corvaned_last_iteration_queue_seconds", {},
           m.last_iteration_queue.value());
  e.family("corvaned_iteration_overruns_total", "counter",
           "Iterations whose reading and queueing outlasted the delay, so "
           "that the sleep after them was cut to 0.");
  e.sample("corvaned_iteration_overruns_total", {},
           m.iteration_overruns.value());

  e.family("corvaned_redis_commands_total", "counter",
           "Redis commands by operation and result (ok; error: tried and "
           "failed; skipped: refused during the back-off).");
  for (std::size_t o = 0; o < REDIS_OPERATIONS.size(); ++o) {
    for (std::size_t r = 0; r < REDIS_RESULTS.size(); ++r) {
      e.sample(
          "corvaned_redis_commands_total",
          {{"operation", REDIS_OPERATIONS[o]}, {"result", REDIS_RESULTS[r]}},
          m.redis_commands[o][r].value());
    }
  }
  e.family("corvaned_redis_error_lines_total", "counter",
           "ERROR lines written about Redis.");
  e.sample("corvaned_redis_error_lines_total", {}, m.redis_error_lines.value());
  e.family("corvaned_redis_reconnects_total", "counter",
           "Connections to Redis made after the first.");
  e.sample("corvaned_redis_reconnects_total", {}, m.redis_reconnects.value());
  e.family("corvaned_redis_connected", "gauge",
           "1 while the result stage holds a Redis connection, else 0.");
  e.sample("corvaned_redis_connected", {}, m.redis_connected.value());

  e.family("corvaned_events_total", "counter",
           "Events written to the event daemon, by flag and source.");
  for (std::size_t f = 0; f < EVENT_FLAGS.size(); ++f) {
    for (std::size_t s = 0; s < EVENT_SOURCES.size(); ++s) {
      e.sample("corvaned_events_total",
               {{"flag", EVENT_FLAGS[f]}, {"source", EVENT_SOURCES[s]}},
               m.events[f][s].value());
    }
  }
  e.family("corvaned_event_send_failures_total", "counter",
           "Events dropped because they could not be written.");
  e.sample("corvaned_event_send_failures_total", {},
           m.event_send_failures.value());
  e.family("corvaned_event_connection_opens_total", "counter",
           "Connections to the event daemon whose TLS handshake completed.");
  e.sample("corvaned_event_connection_opens_total", {},
           m.event_connection_opens.value());

  e.family("corvaned_global_response_time_seconds", "gauge",
           "The average response time of the last global evaluation; NaN "
           "before the first.");
  e.sample("corvaned_global_response_time_seconds", {},
           m.global_response_time.value());
  e.family("corvaned_global_grade", "gauge",
           "The grade of the last global evaluation: 0 ok, 1 warning, 2 "
           "critical; NaN before the first.");
  e.sample("corvaned_global_grade", {}, m.global_grade.value());
  return e.text();
}

}  // namespace corvaned
