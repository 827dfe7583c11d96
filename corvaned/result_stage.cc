#include "corvaned/result_stage.h"

namespace corvaned {

// Placeholder until the result stage lands: results are taken and dropped.
void log_thread(const Settings&, ResultQueue& logq, WorkQueue&, GlobalStats&) {
  for (;;) logq.take();
}

}  // namespace corvaned
