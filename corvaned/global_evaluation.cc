#include "corvaned/global_evaluation.h"

namespace corvaned {

// Placeholder until the events land: the totals are only reset.
void evaluate_global_response(GlobalStats& stats, const Settings&) {
  stats.take_and_reset();
}

}  // namespace corvaned
