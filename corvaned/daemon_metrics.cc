/*
 * Turns check results into metric labels, records counts and durations, tracks how long the
 * running checks have run, and writes it all out as exposition text. check_outcome() reduces an rc
 * to one word of a fixed set, and count_check() turns that word into an array index. render()
 * walks the FAMILIES table, whose functions pair each array slot with the label at the same
 * position, so the order of a label array and of the code that fills its metrics must agree.
 * Running checks are kept apart, as start times in slots that make_slots() must create once before
 * ages() can report on them.
 */
#include "corvaned/daemon_metrics.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace corvaned {
namespace {

// Looks for an exact match only. An unknown word falls to the last element, so the index is within
// the array whatever the text, and "other" has to stay last in CHECK_OUTCOMES.
std::size_t outcome_index(std::string_view outcome) {
  const auto it =
      std::find(CHECK_OUTCOMES.begin(), CHECK_OUTCOMES.end(), outcome);
  return it == CHECK_OUTCOMES.end()
             ? CHECK_OUTCOMES.size() - 1  // "other"
             : static_cast<std::size_t>(it - CHECK_OUTCOMES.begin());
}

}  // namespace

// An rc such as "InvalidPattern_missing_closing_parenthesis" matches no whole word, so it is cut
// at the first "_" and looked up as "InvalidPattern". The detail after the kind never reaches a
// label, which keeps the number of time series bounded.
std::string_view check_outcome(std::string_view rc, bool answered,
                               int severity) {
  // With an answer the severity alone decides and rc is not read: 0 gives "ok", any other value
  // "crit".
  if (answered) return severity == 0 ? "ok" : "crit";
  // Whole words first: one of them holds "_" of its own.
  if (const std::size_t i = outcome_index(rc); i + 1 < CHECK_OUTCOMES.size()) {
    return CHECK_OUTCOMES[i];
  }
  // Without a "_", find() gives npos and substr() keeps the whole rc.
  std::string_view kind = rc.substr(0, rc.find('_'));
  // Kinds that merely begin with CURL_ERROR are folded into that one word, whatever follows the
  // prefix.
  if (kind.starts_with(CURL_ERROR)) kind = CURL_ERROR;
  // Returns the table's own element, not a piece of `rc`, so the result does not depend on how
  // long the caller's text lives.
  return CHECK_OUTCOMES[outcome_index(kind)];
}

// `kind` is used as an index unchecked, so it must be a position in CHECK_KINDS. `outcome` should
// be a word from check_outcome(): a raw rc with its detail still attached would be counted as
// "other".
void DaemonMetrics::count_check(std::size_t kind, std::string_view outcome) {
  checks[kind][outcome_index(outcome)].add();
}

void DaemonMetrics::observe_page_phases(
    const std::array<double, CHECK_PHASES.size()>& seconds) {
  for (std::size_t p = 0; p < seconds.size(); ++p) {
    // NaN stands for a phase without a time and is left out of the histogram; a phase of 0 seconds
    // is still observed.
    if (!std::isnan(seconds[p])) page_phase[p].observe(seconds[p]);
  }
}

void DaemonMetrics::count_events(bool state_change, bool global,
                                 std::uint64_t written, std::uint64_t failed) {
  // The indices follow EVENT_FLAGS and EVENT_SOURCES: a state change from the global evaluation
  // adds to events[0][1]. Failures are one total, split by neither.
  if (written != 0) events[state_change ? 0 : 1][global ? 1 : 0].add(written);
  if (failed != 0) event_send_failures.add(failed);
}

void RunningChecks::make_slots(std::size_t workers) {
  // A second call would replace the array under threads that may be using it, so it throws
  // instead.
  if (began_) throw std::logic_error("running-check slots made twice");
  began_ = std::make_unique<std::atomic<double>[]>(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    began_[i].store(IDLE, std::memory_order_relaxed);
  }
  // Stored last, with release: a reader whose acquire load sees this count also sees the array and
  // its IDLE values.
  count_.store(workers, std::memory_order_release);
}

// Takes one pass over the slots without a lock, so checks may begin or end meanwhile and the
// result is no exact snapshot. With `now` at 100 and checks begun at 40 and 97, running is 2,
// longest 60 and shortest 3. `now` must come from the clock that the slots' times were taken from.
RunningChecks::Ages RunningChecks::ages(double now) const {
  Ages ages;
  const std::size_t count = count_.load(std::memory_order_acquire);
  // The infinities make the first running slot replace both bounds.
  double oldest = std::numeric_limits<double>::infinity();
  double newest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    // Loaded once into a local, so that the idle test and the comparisons see the same value even
    // if the slot changes in between.
    const double began = began_[i].load(std::memory_order_relaxed);
    if (std::isnan(began)) continue;
    ++ages.running;
    oldest = std::min(oldest, began);
    newest = std::max(newest, began);
  }
  if (ages.running > 0) {
    // A check that began after `now` was read has run for no time.
    ages.longest = std::max(0.0, now - oldest);
    ages.shortest = std::max(0.0, now - newest);
  }
  return ages;
}

// Suited to ages and intervals only: setting the system's time does not move it, but its zero
// point means nothing outside this host.
double steady_seconds_now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// For timestamps shown to people and monitoring. It can jump when the system's time is set, so
// durations should not be taken from it.
double unix_seconds_now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

using metrics::Exposition;

// One family of the exposition: its name, type and help, and what writes
// its samples.
struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // A plain function pointer: lambdas without captures and instances of one<> both convert to it,
  // which lets the table be constexpr.
  void (*samples)(Exposition& e, std::string_view name, const DaemonMetrics& m);
};

// A family of one unlabelled sample: a member counter or gauge.
template <auto MEMBER>
void one(Exposition& e, std::string_view name, const DaemonMetrics& m) {
  e.sample(name, {}, (m.*MEMBER).value());
}

// One sample per value of `label`, from the array `values` of metrics.
template <typename Values, std::size_t N>
void per_label(Exposition& e, std::string_view name, std::string_view label,
               const std::array<std::string_view, N>& labels,
               const Values& values) {
  // N comes from the label array, so `values` needs at least as many elements, in the same order.
  for (std::size_t i = 0; i < N; ++i) {
    e.sample(name, {{label, labels[i]}}, values[i].value());
  }
}

// One sample per pair of label values, from a two-level array.
template <typename Values, std::size_t N, std::size_t M>
void per_label_pair(Exposition& e, std::string_view name,
                    std::string_view outer,
                    const std::array<std::string_view, N>& outers,
                    std::string_view inner,
                    const std::array<std::string_view, M>& inners,
                    const Values& values) {
  // Writes all N * M pairs, those still at zero included, so a series exists before its first
  // event.
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < M; ++j) {
      e.sample(name, {{outer, outers[i]}, {inner, inners[j]}},
               values[i][j].value());
    }
  }
}

// One histogram per value of `label`.
template <typename Values, std::size_t N>
void histograms(Exposition& e, std::string_view name, std::string_view label,
                const std::array<std::string_view, N>& labels,
                const Values& values) {
  for (std::size_t i = 0; i < N; ++i) {
    e.histogram(name, {{label, labels[i]}}, values[i]);
  }
}

// Every family, in the order of the exposition.
constexpr Family FAMILIES[] = {
    {"corvaned_build_info", "gauge",
     "Always 1; the version of the running daemon is its label.",
     [](Exposition& e, std::string_view name, const DaemonMetrics&) {
       e.sample(name, {{"version", CORVANED_VERSION}}, std::uint64_t{1});
     }},
    {"corvaned_start_time_seconds", "gauge",
     "When the daemon started, in Unix seconds.",
     one<&DaemonMetrics::start_time>},

    {"corvaned_checks_total", "counter",
     "Checks reported, by kind and outcome (ok, crit, or the failure kind).",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       per_label_pair(e, name, "kind", CHECK_KINDS, "outcome", CHECK_OUTCOMES,
                      m.checks);
     }},
    {"corvaned_check_retries_total", "counter",
     "Checks put back on the work queue after giving no answer.",
     one<&DaemonMetrics::retries>},
    {"corvaned_check_final_failures_total", "counter",
     "Runs of failed attempts that ended reported as a failure.",
     one<&DaemonMetrics::final_failures>},
    {"corvaned_checks_not_made_total", "counter",
     "Checks that could not be made for want of descriptors or memory on "
     "this host; not reported as the site's.",
     one<&DaemonMetrics::checks_not_made>},
    {"corvaned_check_duration_seconds", "histogram",
     "Time a check took, redirects and SOAP calls included.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       histograms(e, name, "kind", CHECK_KINDS, m.check_duration);
     }},
    {"corvaned_page_phase_seconds", "histogram",
     "Phases of a page check's last GET, each from the start of that GET, as "
     "libcurl times them.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       histograms(e, name, "phase", CHECK_PHASES, m.page_phase);
     }},

    {"corvaned_queue_depth", "gauge",
     "Items waiting: checks on the work queue, results on the result queue.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       // Daemon::render_metrics() sets these depths just before it calls render(); nothing here
       // reads the queues.
       per_label(e, name, "queue", QUEUES, m.queue_depth);
     }},
    {"corvaned_workers", "gauge", "Check workers started.",
     one<&DaemonMetrics::workers>},
    {"corvaned_workers_busy", "gauge", "Check workers running a check now.",
     one<&DaemonMetrics::workers_busy>},
    {"corvaned_longest_check_seconds", "gauge",
     "How long the longest of the checks running now has run, in seconds; 0 "
     "when none runs.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       // Worked out at each rendering rather than stored, so the figure keeps growing while a
       // check hangs.
       e.sample(name, {}, m.running_checks.ages(steady_seconds_now()).longest);
     }},

    {"corvaned_iterations_total", "counter",
     "Iterations started: check-list read and checks queued.",
     one<&DaemonMetrics::iterations>},
    {"corvaned_last_iteration_start_time_seconds", "gauge",
     "When the last iteration started, in Unix seconds.",
     one<&DaemonMetrics::last_iteration_start_time>},
    {"corvaned_last_iteration_load_seconds", "gauge",
     "Time the last iteration took to read the check-list.",
     one<&DaemonMetrics::last_iteration_load>},
    {"corvaned_last_iteration_queue_seconds", "gauge",
     "Time the last iteration took to queue its checks.",
     one<&DaemonMetrics::last_iteration_queue>},
    {"corvaned_iteration_overruns_total", "counter",
     "Iterations whose reading and queueing outlasted the delay, so that the "
     "sleep after them was cut to 0.",
     one<&DaemonMetrics::iteration_overruns>},

    {"corvaned_redis_commands_total", "counter",
     "Redis commands by operation and result (ok; error: tried and failed; "
     "skipped: refused during the back-off).",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       per_label_pair(e, name, "operation", REDIS_OPERATIONS, "result",
                      REDIS_RESULTS, m.redis_commands);
     }},
    {"corvaned_redis_error_lines_total", "counter",
     "ERROR lines written about Redis.",
     one<&DaemonMetrics::redis_error_lines>},
    {"corvaned_redis_reconnects_total", "counter",
     "Connections to Redis made after the first.",
     one<&DaemonMetrics::redis_reconnects>},
    {"corvaned_redis_connected", "gauge",
     "1 while the result stage holds a Redis connection, else 0.",
     one<&DaemonMetrics::redis_connected>},

    {"corvaned_events_total", "counter",
     "Events written to the event daemon, by flag and source.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       per_label_pair(e, name, "flag", EVENT_FLAGS, "source", EVENT_SOURCES,
                      m.events);
     }},
    {"corvaned_event_send_failures_total", "counter",
     "Events dropped because they could not be written.",
     one<&DaemonMetrics::event_send_failures>},
    {"corvaned_event_connection_opens_total", "counter",
     "Connections to the event daemon whose TLS handshake completed.",
     one<&DaemonMetrics::event_connection_opens>},

    {"corvaned_log_lines_dropped_total", "counter",
     "Lines of standard output, and messages to standard error, dropped "
     "while their stream was blocked.",
     [](Exposition& e, std::string_view name, const DaemonMetrics& m) {
       // Declared a counter, yet filled by Daemon::render_metrics(), which copies in the log's
       // running totals before each rendering.
       per_label(e, name, "stream", OUTPUT_STREAMS, m.log_lines_dropped);
     }},

    {"corvaned_global_response_time_seconds", "gauge",
     "The average response time of the last global evaluation; NaN before "
     "the first.",
     one<&DaemonMetrics::global_response_time>},
    {"corvaned_global_grade", "gauge",
     "The grade of the last global evaluation: 0 ok, 1 warning, 2 critical; "
     "NaN before the first.",
     one<&DaemonMetrics::global_grade>},
};

}  // namespace

// Metrics are read one after another while other threads may update them, so figures of one text
// can differ slightly in age.
std::string render(const DaemonMetrics& m) {
  Exposition e;
  for (const Family& f : FAMILIES) {
    // The family's header has to come before its samples in the exposition format.
    e.family(f.name, f.type, f.help);
    f.samples(e, f.name, m);
  }
  return e.text();
}

}  // namespace corvaned
