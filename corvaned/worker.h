// Check workers: threads that take requests from the work queue, run the
// page check or the SOAP check for each, and put exactly one result per
// request on the result queue.
#ifndef CORVANED_WORKER_H_
#define CORVANED_WORKER_H_

#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

// The body of one check-worker thread. Never returns. `settings` must
// outlive the thread.
[[noreturn]] void worker_thread(const Settings& settings, WorkQueue& urlq,
                                ResultQueue& logq);

// Starts `count` detached worker threads, one after the other; none when
// count is 0 or less. Throws std::system_error when a thread can't be made.
void start_workers(long count, const Settings& settings, WorkQueue& urlq,
                   ResultQueue& logq);

}  // namespace corvaned

#endif  // CORVANED_WORKER_H_
