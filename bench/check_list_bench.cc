// Reading the check-list, as every iteration does: a file of N entries, each
// with a distinct URL and one content test (the entries of bench/pipeline),
// read whole and turned into requests. Reports entries/s and the bytes the
// requests hold per entry (the allocator's own count, after the file's text
// is gone), for 100,000 and 1,000,000 entries.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "corvaned/check_list.h"

namespace {

// A check-list of `entries` distinct URLs, written once per size.
std::string list_file(std::int64_t entries) {
  const std::string path = fmt::format(
      "/tmp/corvane-check-list-bench-{}-{}.json", ::getpid(), entries);
  std::ofstream out(path);
  out << R"({"hostname": "bench", "urls": [)";
  for (std::int64_t k = 0; k < entries; ++k) {
    out << (k != 0 ? ", " : "")
        << fmt::format(R"({{"url": "http://127.0.0.1:8080/slow.html?i={}", )"
                       R"("tests": {{"positive": ["nominal"]}}}})",
                       k);
  }
  out << "]}";
  return path;
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_ReadCheckList(benchmark::State& state) {
  const std::string path = list_file(state.range(0));
  double bytes_per_entry = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    corvaned::CheckList list = corvaned::load_maskel_file(path);
    bytes_per_entry = static_cast<double>(heap_in_use() - before) /
                      static_cast<double>(state.range(0));
    benchmark::DoNotOptimize(list);
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["heap_B_per_entry"] = bytes_per_entry;
}
BENCHMARK(BM_ReadCheckList)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
