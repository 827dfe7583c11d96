// The global response-time evaluation, run by the main loop once per
// iteration, after the sleep: the average of the response times counted
// since the previous evaluation, graded against the warn and crit
// thresholds and reported over an event connection of its own.
#ifndef CORVANED_GLOBAL_EVALUATION_H_
#define CORVANED_GLOBAL_EVALUATION_H_

#include <string>

#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

// 2 when `average` >= crit, else 1 when >= warn, else 0: crit is tested
// first, so a warn threshold above crit never gives 1.
int global_grade(double average, double warn, double crit);

// "Average global site response time is %0.6f seconds|gauge=..." as both
// global events carry it.
std::string global_data(double average, double warn, double crit);

// Takes and resets the totals. When something was counted, grades the
// average, sends a state-change event when the grade differs from
// stats.state (and stores the new grade), then a perf event, over a
// connection opened and closed here. Nothing counted: no connection, no
// event, state unchanged. Main thread only. Errors that the event
// connection lets through (bad credentials, no socket) propagate; the main
// loop treats them as fatal. Blocks for the event client's bounds.
void evaluate_global_response(GlobalStats& stats, const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_GLOBAL_EVALUATION_H_
