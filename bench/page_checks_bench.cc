// Throughput and CPU cost of page checks run by real check workers against
// one page (bench/run-page-checks.sh serves it with nginx on loopback).
//
// Environment:
//   CORVANE_BENCH_URL      the page to check (required)
//   CORVANE_BENCH_CA       CA file that the page's certificate chains to
//   CORVANE_BENCH_WORKERS  number of check workers (default 1)
//
// Each benchmark iteration queues a batch of checks and takes their results.
// Counters: checks_per_s (wall clock), cpu_ms_per_check (CPU of the whole
// process, every thread, divided by the checks) and peak_rss_mb. Workers
// can't be stopped, so one process measures one worker count.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/page_check.h"
#include "corvaned/worker.h"

namespace {

using corvaned::CheckRequest;
using corvaned::CheckResult;
using corvaned::Json;
using corvaned::Marks;
using corvaned::ReturnCode;

constexpr int BATCH = 100;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Workers {
  // Never destroyed: detached workers wait on the queues until exit.
  corvaned::Settings& settings = *new corvaned::Settings;
  corvaned::WorkQueue& urlq = *new corvaned::WorkQueue;
  corvaned::DaemonMetrics& metrics = *new corvaned::DaemonMetrics;
  corvaned::ResultQueue& logq = *new corvaned::ResultQueue;
};

void page_checks(benchmark::State& state, Workers* workers,
                 const std::string& url) {
  // Two patterns, as a typical check-list entry has.
  const auto tests = std::make_shared<const Json>(
      Json::parse(R"({"positive":["<title>corvane bench page</title>"],)"
                  R"("negative":["[Ee]rror \\d+"]})"));
  const double cpu_before = process_cpu_seconds();
  std::int64_t checks = 0;
  for (auto _ : state) {
    for (int i = 0; i < BATCH; ++i)
      workers->urlq.put(CheckRequest{corvaned::make_entry(url, tests)});
    for (int i = 0; i < BATCH; ++i) {
      std::optional<CheckResult> result =
          workers->logq.take_for(std::chrono::seconds(60));
      if (!result) {
        state.SkipWithError("no result within 60 s");
        return;
      }
      // A failed or wrong check must never count as throughput.
      if (result->rc != ReturnCode(200) || result->opt != Marks{"P", "P"}) {
        const std::string rc = std::holds_alternative<int>(result->rc)
                                   ? std::to_string(std::get<int>(result->rc))
                                   : std::get<std::string>(result->rc);
        state.SkipWithError(fmt::format("check failed: rc {}", rc).c_str());
        return;
      }
    }
    checks += BATCH;
  }
  const double cpu = process_cpu_seconds() - cpu_before;
  state.SetItemsProcessed(checks);
  state.counters["checks_per_s"] = benchmark::Counter(
      static_cast<double>(checks), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_check"] =
      checks > 0 ? cpu * 1000.0 / static_cast<double>(checks) : 0.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* url = std::getenv("CORVANE_BENCH_URL");
  if (url == nullptr || *url == '\0') {
    fmt::print(stderr, "page_checks_bench: set CORVANE_BENCH_URL\n");
    return 2;
  }
  const char* ca = std::getenv("CORVANE_BENCH_CA");
  const char* count = std::getenv("CORVANE_BENCH_WORKERS");
  const long workers = count ? std::strtol(count, nullptr, 10) : 1;
  try {
    corvaned::init_http_client(ca ? ca : "");
  } catch (const std::exception& e) {
    fmt::print(stderr, "page_checks_bench: {}\n", e.what());
    return 1;
  }
  static Workers pool;
  corvaned::start_workers(workers, pool.settings, pool.urlq, pool.logq,
                          pool.metrics);
  const std::string scheme =
      std::string(url).starts_with("https") ? "https" : "http";
  benchmark::RegisterBenchmark(
      fmt::format("page_checks/{}/workers:{}", scheme, workers).c_str(),
      [url = std::string(url)](benchmark::State& state) {
        page_checks(state, &pool, url);
      })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Workers are still waiting on the queues: leave without unwinding.
  std::_Exit(0);
}
