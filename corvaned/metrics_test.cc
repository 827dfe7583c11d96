/*
 * Checks counters, histograms and the text exposition through the values they give back. The
 * histogram cases observe known durations and read a snapshot, whose bucket counts are cumulative;
 * the threaded case reads its totals only after joining its writers. The exposition cases build
 * one text by family and sample calls in turn and look for whole runs of lines, so that line order
 * is tested along with the wording.
 */
#include "corvaned/metrics.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned::metrics {
namespace {

using ::testing::HasSubstr;

// Buckets hold what is at most their bound; what passes the last bound
// counts in +Inf alone.
TEST(HistogramTest, ObservationsLandInTheirBuckets) {
  const struct {
    double seconds;
    std::size_t first_bucket;  // index into DURATION_BUCKETS; size() = +Inf
  } cases[] = {
      {0.0, 0},   {-1.0, 0},   {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.001, 0}, {0.0011, 1}, {1.0, 9},
      {60.0, 14}, {60.5, 15},  {std::numeric_limits<double>::infinity(), 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Histogram h;
    h.observe(c.seconds);
    const Histogram::Snapshot s = h.snapshot();
    for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
      // A bucket also counts what the smaller ones hold: 1.0 first lands in bucket 9, so buckets 0
      // to 8 read 0 and those from 9 on read 1.
      EXPECT_EQ(s.cumulative[i], i >= c.first_bucket ? 1u : 0u) << i;
    }
    EXPECT_EQ(s.count, 1u);
  }
}

TEST(HistogramTest, CountsFromManyThreadsAddUp) {
  Histogram h;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        h.observe(0.02);
        c.add();
      }
    });
  }
  // The threads hold h and c by reference, so they must end before the totals are read and before
  // both go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(h.snapshot().count, 40000u);
  EXPECT_EQ(c.value(), 40000u);
  // 40000 times 0.02 is 800, but 0.02 has no exact binary form and each addition rounds, hence the
  // tolerance.
  EXPECT_NEAR(h.snapshot().sum, 800.0, 1e-6);
}

TEST(ExpositionTest, FamiliesSamplesAndHistograms) {
  Histogram h;
  // 0.003 passes the 0.0025 bound and fits 0.005, so those two buckets read 0 and 1 below; with
  // 2.0 the sum is 2.003.
  h.observe(0.003);
  h.observe(2.0);
  Exposition e;
  e.family("corvaned_checks_total", "counter", "Checks completed.");
  e.sample("corvaned_checks_total", {{"kind", "page"}, {"outcome", "ok"}},
           std::uint64_t{3});
  // The help text holds a real newline and one backslash; unescaped, the newline would end the
  // HELP line early.
  e.family("corvaned_up", "gauge", "Line one\nback\\slash");
  e.sample("corvaned_up", {}, 0.25);
  e.family("corvaned_check_duration_seconds", "histogram", "Durations.");
  e.histogram("corvaned_check_duration_seconds", {{"kind", "page"}}, h);
  const std::string& text = e.text();
  EXPECT_THAT(
      text,
      HasSubstr("# HELP corvaned_checks_total Checks completed.\n"
                "# TYPE corvaned_checks_total counter\n"
                "corvaned_checks_total{kind=\"page\",outcome=\"ok\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("# HELP corvaned_up Line one\\nback\\\\slash\n"
                              "# TYPE corvaned_up gauge\ncorvaned_up 0.25\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_check_duration_seconds_bucket{kind="
                              "\"page\",le=\"0.0025\"} 0\n"
                              "corvaned_check_duration_seconds_bucket{kind="
                              "\"page\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(
      text,
      HasSubstr("corvaned_check_duration_seconds_bucket{kind=\"page\",le=\"+"
                "Inf\"} 2\n"
                "corvaned_check_duration_seconds_sum{kind=\"page\"} 2.003\n"
                "corvaned_check_duration_seconds_count{kind=\"page\"} 2\n"));
}

TEST(ExpositionTest, ValuesAndLabelValuesInTheFormatsOwnForms) {
  EXPECT_EQ(format_value(3.0), "3");
  EXPECT_EQ(format_value(0.1), "0.1");
  EXPECT_EQ(format_value(1e300), "1e+300");
  EXPECT_EQ(format_value(std::nan("")), "NaN");
  EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace corvaned::metrics
