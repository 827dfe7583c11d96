// The global response-time evaluation, run by the main loop once per
// iteration, after the sleep.
#ifndef CORVANED_GLOBAL_EVALUATION_H_
#define CORVANED_GLOBAL_EVALUATION_H_

#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

// Takes and resets the totals and reports their average. Main thread only.
void evaluate_global_response(GlobalStats& stats, const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_GLOBAL_EVALUATION_H_
