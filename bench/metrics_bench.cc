// What the metrics cost: the updates one page check makes, from worker to
// stored record, on one thread and on eight at once (the series are shared,
// so eight threads also pay for the contended cache lines), and one scrape's
// rendering.
#include <cmath>
#include <string>

#include <benchmark/benchmark.h>

#include "corvaned/daemon_metrics.h"

namespace corvaned {
namespace {

// The series that the benchmarks share, as the daemon's threads share its
// one set; the eight-thread runs update it at once.
DaemonMetrics& shared_metrics() {
  static DaemonMetrics& m = *new DaemonMetrics;
  return m;
}

// Every update of one answered page check, in the order the daemon makes
// them.
void BM_PageCheckUpdates(benchmark::State& state) {
  DaemonMetrics& m = shared_metrics();
  const double nan = std::nan("");
  double t = 0.001;
  for (auto _ : state) {
    m.workers_busy.add(1);
    m.observe_page_phases({nan, 0.0002, nan, t, t * 1.5});
    m.workers_busy.add(-1);
    m.check_duration[0].observe(t * 1.6);
    m.count_check(0, check_outcome("200", true, 0));
    m.redis_commands[0][0].add();
    m.count_events(false, false, 1, 0);
    m.redis_commands[1][0].add();
    t = t < 1.0 ? t * 1.1 : 0.001;  // walk the buckets
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCheckUpdates)->Threads(1)->Threads(8)->UseRealTime();

// The same for a check that failed, whose outcome is looked up by its
// failure word.
void BM_FailedCheckOutcome(benchmark::State& state) {
  const std::string rc = "InvalidLocation_cannot_resolve_'a#b'_against_'x'";
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_outcome(rc, false, 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FailedCheckOutcome);

// One scrape's text.
void BM_Render(benchmark::State& state) {
  const DaemonMetrics& m = shared_metrics();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace corvaned
BENCHMARK_MAIN();
