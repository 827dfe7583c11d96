#include "corvaned/daemon_metrics.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CheckOutcomeTest, GradesFailureKindsAndOther) {
  const struct {
    const char* rc;
    bool answered;
    int severity;
    const char* outcome;
  } cases[] = {
      {"200", true, 0, "ok"},
      {"500", true, 2, "crit"},
      {"Success", true, 0, "ok"},
      {"Value Error", true, 2, "crit"},
      {"Exception", false, 2, "Exception"},
      {"ConnectTimeout", false, 2, "ConnectTimeout"},
      {"Too_many_redirects", false, 2, "Too_many_redirects"},
      {"InvalidLocation_cannot_resolve_'a#b'_against_'http://x/'", false, 2,
       "InvalidLocation"},
      {"PatternMatchError_search_time_limit_of_10_s", false, 2,
       "PatternMatchError"},
      {"CurlError77", false, 2, "CurlError"},
      {"SomethingNew", false, 2, "other"},
      {"", false, 2, "other"},
      // A URL in a failure word's message never becomes a label.
      {"InternalError_http://user:secret@host/", false, 2, "InternalError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_outcome(c.rc, c.answered, c.severity), c.outcome) << c.rc;
  }
}

TEST(DaemonMetricsTest, RendersEveryKnownSeriesWithItsCount) {
  DaemonMetrics m;
  m.count_check(0, "ok");
  m.count_check(0, "ok");
  m.count_check(1, "Exception");
  m.count_check(0, "no such outcome");
  m.retries.add(7);
  m.check_duration[0].observe(0.2);
  const std::string text = render(m);
  EXPECT_THAT(text, HasSubstr("# TYPE corvaned_checks_total counter\n"));
  EXPECT_THAT(
      text,
      HasSubstr("corvaned_checks_total{kind=\"page\",outcome=\"ok\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_checks_total{kind=\"soap\",outcome="
                              "\"Exception\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_checks_total{kind=\"page\",outcome="
                              "\"other\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_checks_total{kind=\"soap\",outcome="
                              "\"ConnectTimeout\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_check_retries_total 7\n"));
  EXPECT_THAT(text, HasSubstr("corvaned_check_duration_seconds_count{kind="
                              "\"page\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("http")));
}

// Each update shows in its own series and nowhere else that the case
// names.
TEST(DaemonMetricsTest, EachUpdateLandsInItsOwnSeries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::function<void(DaemonMetrics&)> update;
    std::vector<std::string> lines;
  } cases[] = {
      {"state change of a site",
       [](DaemonMetrics& m) { m.count_events(true, false, 1, 0); },
       {"corvaned_events_total{flag=\"state\",source=\"site\"} 1\n",
        "corvaned_events_total{flag=\"perf\",source=\"site\"} 0\n",
        "corvaned_event_send_failures_total 0\n"}},
      {"perf events of the global evaluation",
       [](DaemonMetrics& m) { m.count_events(false, true, 2, 0); },
       {"corvaned_events_total{flag=\"perf\",source=\"global\"} 2\n",
        "corvaned_events_total{flag=\"state\",source=\"global\"} 0\n"}},
      {"dropped events are failures, not events",
       [](DaemonMetrics& m) { m.count_events(true, true, 0, 3); },
       {"corvaned_events_total{flag=\"state\",source=\"global\"} 0\n",
        "corvaned_event_send_failures_total 3\n"}},
      {"phases a GET did not have are left out",
       [nan](DaemonMetrics& m) {
         m.observe_page_phases({nan, 0.0004, nan, 0.003, 0.004});
       },
       {"corvaned_page_phase_seconds_count{phase=\"name_lookup\"} 0\n",
        "corvaned_page_phase_seconds_count{phase=\"connect\"} 1\n",
        "corvaned_page_phase_seconds_bucket{phase=\"connect\",le=\"0.001\"} "
        "1\n",
        "corvaned_page_phase_seconds_count{phase=\"tls_handshake\"} 0\n",
        "corvaned_page_phase_seconds_bucket{phase=\"first_byte\",le="
        "\"0.001\"} 0\n",
        "corvaned_page_phase_seconds_sum{phase=\"total\"} 0.004\n"}},
      {"Redis commands by operation and result",
       [](DaemonMetrics& m) { m.redis_commands[1][2].add(5); },
       {"corvaned_redis_commands_total{operation=\"set\",result=\"skipped\"}"
        " 5\n",
        "corvaned_redis_commands_total{operation=\"get\",result=\"skipped\"}"
        " 0\n"}},
      {"queues by name",
       [](DaemonMetrics& m) { m.queue_depth[1].set(12); },
       {"corvaned_queue_depth{queue=\"work\"} 0\n",
        "corvaned_queue_depth{queue=\"result\"} 12\n"}},
      {"dropped log lines by stream",
       [](DaemonMetrics& m) { m.log_lines_dropped[1].set(1490); },
       {"# TYPE corvaned_log_lines_dropped_total counter\n",
        "corvaned_log_lines_dropped_total{stream=\"stdout\"} 0\n",
        "corvaned_log_lines_dropped_total{stream=\"stderr\"} 1490\n"}},
      {"no check running",
       [](DaemonMetrics& m) { m.running_checks.make_slots(4); },
       {"corvaned_longest_check_seconds 0\n"}},
      {"the global evaluation before its first run",
       [](DaemonMetrics&) {},
       {"corvaned_global_grade NaN\n",
        "corvaned_global_response_time_seconds NaN\n"}},
  };
  for (const auto& c : cases) {
    DaemonMetrics m;
    c.update(m);
    const std::string text = render(m);
    for (const std::string& line : c.lines) {
      EXPECT_THAT(text, HasSubstr(line)) << c.what;
    }
  }
}

// The workers' slots as a scrape and /healthz read them: how many run a
// check, and the ages of the oldest and the newest.
TEST(RunningChecksTest, AgesOfTheRunningChecks) {
  RunningChecks running;
  EXPECT_EQ(running.ages(100).running, 0u) << "no slots yet";
  running.make_slots(3);
  RunningChecks::Ages ages = running.ages(100);
  EXPECT_EQ(ages.running, 0u);
  EXPECT_EQ(ages.longest, 0);
  EXPECT_EQ(ages.shortest, 0);

  running.began(0, 40);
  running.began(2, 90);
  ages = running.ages(100);
  EXPECT_EQ(ages.running, 2u);
  EXPECT_EQ(ages.longest, 60);
  EXPECT_EQ(ages.shortest, 10);

  running.ended(0);
  running.began(1, 95);
  ages = running.ages(100);
  EXPECT_EQ(ages.running, 2u);
  EXPECT_EQ(ages.longest, 10);
  EXPECT_EQ(ages.shortest, 5);
  // A start read after `now` was taken counts as no time.
  EXPECT_EQ(running.ages(80).longest, 0);

  EXPECT_THROW(running.make_slots(3), std::logic_error);
}

TEST(DaemonMetricsTest, LongestCheckIsRenderedFromTheSlots) {
  DaemonMetrics m;
  m.running_checks.make_slots(2);
  m.running_checks.began(1, steady_seconds_now() - 42);
  const std::string text = render(m);
  const std::string name = "\ncorvaned_longest_check_seconds ";
  const std::size_t at = text.find(name);
  ASSERT_NE(at, std::string::npos) << text;
  const double longest = std::stod(text.substr(at + name.size()));
  EXPECT_GE(longest, 42);
  EXPECT_LT(longest, 42 + 60) << "a minute for the render";
}

TEST(DaemonMetricsTest, BuildInfoNamesTheVersion) {
  EXPECT_THAT(
      render(DaemonMetrics{}),
      HasSubstr("corvaned_build_info{version=\"" CORVANED_VERSION "\"} 1\n"));
}

}  // namespace
}  // namespace corvaned
