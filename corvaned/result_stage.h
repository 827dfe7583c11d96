// The result stage: the one thread that takes results from the result queue.
#ifndef CORVANED_RESULT_STAGE_H_
#define CORVANED_RESULT_STAGE_H_

#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

// The body of the result-stage thread. Never returns. Its arguments must
// outlive the thread.
[[noreturn]] void log_thread(const Settings& settings, ResultQueue& logq,
                             WorkQueue& urlq, GlobalStats& stats);

}  // namespace corvaned

#endif  // CORVANED_RESULT_STAGE_H_
