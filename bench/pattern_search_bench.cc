// What a page check's content tests cost on a typical page: 100 KB of shop
// HTML searched for five simple patterns, three that must match and two
// that must not, as one check searches them (one budget, the compiled
// patterns cached after the first round).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "corvaned/content_tests.h"

namespace corvaned {
namespace {

std::string typical_page() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Example Shop</title></head>\n<body><nav><a href=\"/\">Home</a>"
      " <a href=\"/cart\">Cart</a></nav>\n<main>\n";
  for (int i = 0; page.size() < 100'000; ++i) {
    page += fmt::format(
        "<div class=\"item\"><a href=\"/p/{0}\">Product {0}</a> "
        "<span class=\"price\">{1}.{2:02} EUR</span> <p>In stock, ships in "
        "{3} days.</p></div>\n",
        i, 10 + i % 90, i % 100, 1 + i % 5);
  }
  page += "</main><footer>Copyright 2024 Example Ltd</footer></body></html>\n";
  return page;
}

void BM_ContentTestsTypicalPage(benchmark::State& state) {
  const std::string page = typical_page();
  const Json tests = Json::parse(R"({
    "positive": ["<title>Example Shop</title>", "(?i)copyright\\s+\\d{4}",
                 "class=\"price\">\\d+\\.\\d\\d EUR"],
    "negative": ["Internal Server Error", "(?i)exception|stack trace"]
  })");
  for (auto _ : state) {
    benchmark::DoNotOptimize(page_content_perform_tests(page, tests));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ContentTestsTypicalPage);

}  // namespace
}  // namespace corvaned
BENCHMARK_MAIN();
