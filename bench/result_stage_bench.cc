// Results per second through the result stage, with a real redis-server and
// a real event receiver on loopback; bench/run-result-stage.sh starts both
// and passes their address in the environment:
//
//   CORVANE_BENCH_HOST    address of redis-server (port 6379) and the event
//                         receiver (port 5011)
//   CORVANE_BENCH_CERTS   directory with ca.pem, client.pem, client.key
//
// Side by side, so that the table shows what bounds the stage:
//   BM_StoreGetSet       one GET and one SET, nothing else
//   BM_SendEvent         one event on an open connection
//   BM_Stage/perf_only   a whole result: GET, perf event, SET
//   BM_Stage/state_change a whole result whose rc changes every time:
//                        GET, state-change event, perf event, SET
//   BM_StageBatch/...    the same, with results waiting in the queue as
//                        under load: one step takes RESULT_BATCH_MAX of them
//                        (distinct URLs), with one GET round trip, each SET
//                        written after its result's events and their answers
//                        read once
//   BM_StageMemory/N     what the stage keeps of each URL it reported: N
//                        distinct page URLs (of 40 characters, as is
//                        common) through the stage in batches, and the
//                        heap it then holds more than before, per URL
//                        ("bytes_per_url"). 1,000 URLs in a short run.
#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "trellum/client.h"
#include "trellum/event.h"

#include "corvaned/daemon.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/log.h"
#include "corvaned/result_stage.h"
#include "corvaned/store.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) + " is not set");
  }
  return v;
}

corvaned::Settings bench_settings() {
  corvaned::Settings s;
  s.redis_host = env("CORVANE_BENCH_HOST");
  s.trellum_hostname = s.redis_host;
  const std::string certs = env("CORVANE_BENCH_CERTS");
  s.trellum_cert = certs + "/client.pem";
  s.trellum_key = certs + "/client.key";
  s.cacert = certs + "/ca.pem";
  s.key_prefix = "bench";
  s.timeout = 5;
  return s;
}

// Log lines would measure the terminal; the stage writes none for answers
// anyway, and this keeps a stray one out of the figures.
corvaned::ScopedLogCapture& quiet() {
  static corvaned::ScopedLogCapture capture([](std::string_view) {});
  return capture;
}

corvaned::CheckResult answer(int index, int rc, int urls = 100) {
  corvaned::CheckResult r;
  r.url = "http://bench.test/page/" + std::to_string(index % urls);
  r.start = corvaned::now_local();
  r.end = r.start + std::chrono::microseconds(123456);
  r.rc = rc;
  r.opt = corvaned::Marks{"PP", "P"};
  return r;
}

void BM_StoreGetSet(benchmark::State& state) {
  const corvaned::Settings s = bench_settings();
  corvaned::Store::Options o;
  o.host = s.redis_host;
  corvaned::Store store(o);
  const std::string value(200, 'x');
  int i = 0;
  for (auto _ : state) {
    const std::string key = "bench:lastcheck:" + std::to_string(i++ % 100);
    benchmark::DoNotOptimize(store.get(key));
    store.set(key, value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGetSet)->UseRealTime();

void BM_SendEvent(benchmark::State& state) {
  const auto client = corvaned::open_event_connection(bench_settings());
  if (!client->connected()) {
    state.SkipWithError("no event receiver");
    return;
  }
  for (auto _ : state) {
    client->send_event(trellum::TrellumEvent(
        {0, 0, "websites", "SITE-http://bench.test/page",
         "http://bench.test/page Load time 0.123456 seconds|"
         "gauge=0.123456;0.0;0.0;0.0;0.0"}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendEvent)->UseRealTime();

// A result stage with its real store and reporter, as the daemon makes it.
struct StageRig {
  corvaned::ScopedLogCapture& log = quiet();
  const corvaned::Settings s = bench_settings();
  corvaned::WorkQueue urlq;
  corvaned::GlobalStats stats;
  corvaned::DaemonMetrics metrics;
  corvaned::Store store{corvaned::stage_store_options(s, metrics)};
  corvaned::TrellumReporter reporter{s, metrics};
  corvaned::ResultStage stage{s, urlq, stats, store, reporter, metrics};
};

void BM_Stage(benchmark::State& state) {
  StageRig rig;
  corvaned::ResultStage& stage = rig.stage;
  const bool change = state.range(0) != 0;
  // The TLS handshake and the Redis connect happen once per burst in the
  // daemon; keep them out of the per-result figure.
  stage.handle(answer(0, 200));
  int i = 1;
  for (auto _ : state) {
    // Alternating codes per URL make every result a state change.
    const int rc = change && (i / 100) % 2 ? 404 : 200;
    stage.handle(answer(i++, rc));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(change ? "state_change" : "perf_only");
}
BENCHMARK(BM_Stage)->Arg(0)->Arg(1)->UseRealTime();

void BM_StageBatch(benchmark::State& state) {
  StageRig rig;
  corvaned::ResultStage& stage = rig.stage;
  corvaned::ResultQueue logq;
  const bool change = state.range(0) != 0;
  constexpr int URLS = 10 * static_cast<int>(corvaned::RESULT_BATCH_MAX);
  stage.handle(answer(0, 200, URLS));
  int i = 1;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t k = 0; k < corvaned::RESULT_BATCH_MAX; ++k, ++i) {
      const int rc = change && (i / URLS) % 2 ? 404 : 200;
      logq.put(answer(i, rc, URLS));
    }
    state.ResumeTiming();
    stage.step(logq);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(
                                                   corvaned::RESULT_BATCH_MAX));
  state.SetLabel(change ? "state_change" : "perf_only");
}
BENCHMARK(BM_StageBatch)->Arg(0)->Arg(1)->UseRealTime();

// Bytes of heap in use, mapped chunks included (a large hash table's bucket
// array is one).
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// A page URL of 40 characters, distinct for each index below 10,000,000.
std::string memory_url(int index) {
  char url[48];
  std::snprintf(url, sizeof url, "http://bench.test/shop/%07d/page.html",
                index);
  return url;
}

void BM_StageMemory(benchmark::State& state) {
  const int urls = static_cast<int>(state.range(0));
  double per_url = 0;
  std::size_t remembered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<StageRig>();
    corvaned::ResultQueue logq;
    // Connections, buffers and the log capture in place before the count.
    corvaned::CheckResult first = answer(0, 200);
    first.url = memory_url(urls);
    rig->stage.handle(first);
    const double before = heap_in_use();
    state.ResumeTiming();
    for (int i = 0; i < urls;) {
      for (std::size_t k = 0; k < corvaned::RESULT_BATCH_MAX && i < urls;
           ++k, ++i) {
        corvaned::CheckResult r = answer(i, 200);
        r.url = memory_url(i);
        logq.put(std::move(r));
      }
      rig->stage.step(logq);
    }
    state.PauseTiming();
    per_url = (heap_in_use() - before) / urls;
    remembered = rig->stage.remembered_urls();
    rig.reset();
    state.ResumeTiming();
  }
  if (remembered != static_cast<std::size_t>(urls) + 1) {
    state.SkipWithError("the stage does not remember every URL");
  }
  state.SetItemsProcessed(state.iterations() * urls);
  state.counters["bytes_per_url"] = per_url;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the daemon: the store's Redis client writes with write(2), and a
  // server that hung up must give a failed command, not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const char* short_run = std::getenv("CORVANE_BENCH_SHORT");
  const bool brief = short_run != nullptr && std::string(short_run) == "1";
  auto* memory = benchmark::RegisterBenchmark("BM_StageMemory", BM_StageMemory)
                     ->Iterations(1)
                     ->UseRealTime()
                     ->Unit(benchmark::kMillisecond);
  if (brief) {
    memory->Arg(1000);
  } else {
    memory->Arg(100000)->Arg(1000000);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
