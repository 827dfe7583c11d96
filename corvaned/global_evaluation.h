// The global response-time evaluation, run by the main loop once per
// iteration, after the sleep: the average of the response times counted
// since the previous evaluation, graded against the warn and crit
// thresholds and reported through an event reporter of its own.
#ifndef CORVANED_GLOBAL_EVALUATION_H_
#define CORVANED_GLOBAL_EVALUATION_H_

#include <optional>
#include <string>
#include <vector>

#include "trellum/event.h"

#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

struct DaemonMetrics;
class EventReporter;

// 2 when `average` >= crit, else 1 when >= warn, else 0: crit is tested
// first, so a warn threshold above crit never gives 1.
int global_grade(double average, double warn, double crit);

// What one evaluation reports: the new grade and the events in sending
// order (a state-change event when the grade differs from the last one,
// then a perf event).
struct GlobalDecision {
  int grade = 0;
  double average = 0.0;  // seconds
  std::vector<trellum::TrellumEvent::Fields> events;
};

// The decision for the totals `taken`, given the last grade `state`;
// nullopt when nothing was counted. Pure.
std::optional<GlobalDecision> decide_global(const GlobalStats::Taken& taken,
                                            int state,
                                            const Settings& settings);

// The evaluation with its one piece of state, the last grade `state`
// (0 at start-up). Main thread only. `stats`, `settings`, `reporter` and
// `metrics` must outlive it; the reporter is the evaluation's alone.
class GlobalEvaluation {
 public:
  GlobalEvaluation(GlobalStats& stats, const Settings& settings,
                   EventReporter& reporter, DaemonMetrics& metrics)
      : stats_(stats),
        settings_(settings),
        reporter_(reporter),
        metrics_(metrics) {}
  GlobalEvaluation(const GlobalEvaluation&) = delete;
  GlobalEvaluation& operator=(const GlobalEvaluation&) = delete;

  // Takes and resets the totals. When something was counted, grades the
  // average, keeps the grade, and sends the events through the reporter,
  // whose connection is opened and closed here. Nothing counted: no
  // connection, no event, the grade unchanged. Errors that the event
  // connection lets through (bad credentials, no socket) propagate; the
  // main loop treats them as fatal. Blocks for the event client's bounds.
  void evaluate_global_response();

  // The last grade: 0 ok, 1 warn, 2 crit.
  int state() const { return state_; }

 private:
  // Constant after construction.
  GlobalStats& stats_;
  const Settings& settings_;
  EventReporter& reporter_;
  DaemonMetrics& metrics_;

  int state_ = 0;
};

}  // namespace corvaned

#endif  // CORVANED_GLOBAL_EVALUATION_H_
