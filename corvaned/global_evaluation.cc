/*
 * Turns the response times gathered since the last run into an average, a grade and the events
 * that report them. The decision is computed apart from any sending; the evaluation then stores
 * the grade, sets the gauges and sends the events over a connection held just for that run. The
 * stored grade is what the next run compares against.
 */
#include "corvaned/global_evaluation.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/event_texts.h"
#include "corvaned/records.h"

namespace corvaned {

int global_grade(double average, double warn, double crit) {
  if (average >= crit) return SEVERITY_CRIT;
  if (average >= warn) return SEVERITY_WARN;
  return SEVERITY_OK;
}

std::optional<GlobalDecision> decide_global(const GlobalStats::Taken& taken,
                                            int state,
                                            const Settings& settings) {
  // Guards the division below; a total of 1.5 over 3 results gives 0.5, which is grade 0 with warn
  // 0.9 and crit 1.1.
  if (taken.resp_count == 0) return std::nullopt;
  const double average = taken.resp_agg / static_cast<double>(taken.resp_count);
  const double warn = settings.avg_resp_warn;
  const double crit = settings.avg_resp_crit;
  const std::string data = global_data(average, warn, crit);
  const std::string hostname = settings.site_hostname.get();

  GlobalDecision d;
  d.average = average;
  d.grade = global_grade(average, warn, crit);
  if (d.grade != state) {
    d.events.push_back({STATE_CHANGE_EVENT, d.grade, hostname,
                        settings.global_resp_object, data});
  }
  d.events.push_back(
      {PERF_EVENT, d.grade, hostname, settings.global_resp_object, data});
  return d;
}

void GlobalEvaluation::evaluate_global_response() {
  const std::optional<GlobalDecision> decision =
      decide_global(stats_.take_and_reset(), state_, settings_);
  if (!decision) return;
  // Kept even if an event is dropped below: a change is reported once.
  state_ = decision->grade;
  metrics_.global_grade.set(decision->grade);
  metrics_.global_response_time.set(decision->average);
  // Built before the connection opens, so a failure here leaves none held.
  const std::vector<trellum::TrellumEvent> events(decision->events.begin(),
                                                  decision->events.end());
  reporter_.open();
  for (const trellum::TrellumEvent& event : events) {
    const bool written = reporter_.send(event);
    // A dropped event counts as a send failure, not as sent, and the loop still tries the next
    // one.
    metrics_.count_events(event.flags() == STATE_CHANGE_EVENT, true,
                          written ? 1 : 0, written ? 0 : 1);
  }
  reporter_.close();
}

}  // namespace corvaned
