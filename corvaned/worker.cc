#include "corvaned/worker.h"

#include <thread>

namespace corvaned {

// Placeholder until the page check lands: every request fails alike.
void worker_thread(const Settings&, WorkQueue& urlq, ResultQueue& logq) {
  for (;;) {
    CheckRequest request = urlq.take();
    CheckResult result;
    result.url = request.url;
    result.tests = request.tests;
    result.item = request.item;
    result.start = result.end = now_local();
    result.rc = std::string("Exception");
    logq.put(std::move(result));
  }
}

void start_workers(long count, const Settings& settings, WorkQueue& urlq,
                   ResultQueue& logq) {
  for (long i = 0; i < count; ++i) {
    std::thread([&] { worker_thread(settings, urlq, logq); }).detach();
  }
}

}  // namespace corvaned
