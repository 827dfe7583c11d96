#include "corvaned/daemon_metrics.h"

#include <string>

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

}  // namespace
}  // namespace corvaned
