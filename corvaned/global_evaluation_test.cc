#include "corvaned/global_evaluation.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "trellum/event.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"

namespace corvaned {
namespace {

TEST(GlobalGradeTest, CritFirstAndInclusive) {
  struct Case {
    double average, warn, crit;
    int grade;
  };
  const std::vector<Case> cases = {
      {0.5, 0.9, 1.1, 0},
      {0.9, 0.9, 1.1, 1},
      {1.0, 0.9, 1.1, 1},
      {1.1, 0.9, 1.1, 2},
      {7.0, 0.9, 1.1, 2},
      // A warn threshold above crit: grade 1 never occurs.
      {1.5, 2.0, 1.0, 2},
      {0.5, 2.0, 1.0, 0},
      {2.5, 2.0, 1.0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(global_grade(c.average, c.warn, c.crit), c.grade)
        << c.average << " " << c.warn << " " << c.crit;
  }
}

// The decision for one evaluation: no events when nothing was counted, a
// state change only when the grade differs from the last one, and the same
// data in both events.
TEST(DecideGlobalTest, EventsFollowTheGrade) {
  Settings settings;
  settings.site_hostname.set("global-test");
  const std::string data_half =
      "Average global site response time is 0.500000 seconds|"
      "gauge=0.500000;0.0;0.0;0.900000;1.100000";
  struct Case {
    const char* name;
    GlobalStats::Taken taken;
    int state;
    std::optional<int> grade;  // nullopt: no decision at all
    std::vector<int> flags;
  };
  const std::vector<Case> cases = {
      {"nothing counted", {0.0, 0}, 1, std::nullopt, {}},
      {"first evaluation, ok", {1.5, 3}, 0, 0, {0}},
      {"ok to warn", {0.9, 1}, 0, 1, {1, 0}},
      {"warn stays warn", {2.0, 2}, 1, 1, {0}},
      {"warn back to ok", {0.1, 1}, 1, 0, {1, 0}},
      {"ok to crit", {1.1, 1}, 0, 2, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decide_global(c.taken, c.state, settings);
    ASSERT_EQ(d.has_value(), c.grade.has_value());
    if (!d) continue;
    EXPECT_EQ(d->grade, *c.grade);
    std::vector<int> flags;
    for (const auto& e : d->events) {
      flags.push_back(static_cast<int>(e.flags));
      EXPECT_EQ(e.rc, *c.grade);
      EXPECT_EQ(e.hostname, "global-test");
      EXPECT_EQ(e.object, "AVERAGE_RESPONSE");
    }
    EXPECT_EQ(flags, c.flags);
  }
  const auto half = decide_global({1.5, 3}, 0, settings);
  EXPECT_EQ(half->events.back().data, data_half);
}

// The evaluation's connection, as calls: "open", "send N" (flags N, or
// "drop N" when the receiver is down), "close".
class CallingReporter final : public EventReporter {
 public:
  void open() override {
    calls.push_back("open");
    held = true;
  }
  bool send(const trellum::TrellumEvent& event) override {
    if (!held) open();
    calls.push_back(fmt_call(up ? "send" : "drop", event.flags()));
    return up;
  }
  bool close() override {
    calls.push_back("close");
    return std::exchange(held, false);
  }
  bool holds_connection() const override { return held; }

  static std::string fmt_call(const char* what, int flags) {
    return std::string(what) + " " + std::to_string(flags);
  }

  std::vector<std::string> calls;
  bool held = false;
  bool up = true;
};

// An evaluation with results opens the connection, sends its events, and
// closes it again, whether or not the receiver took them; one with nothing
// counted touches no connection. The grade and the events are counted.
TEST(GlobalEvaluationTest, OneConnectionPerEvaluationWithResults) {
  Settings settings;
  settings.avg_resp_warn = 0.9;
  settings.avg_resp_crit = 1.1;
  GlobalStats stats;
  CallingReporter reporter;
  DaemonMetrics metrics;
  GlobalEvaluation evaluation(stats, settings, reporter, metrics);

  evaluation.evaluate_global_response();
  EXPECT_TRUE(reporter.calls.empty());
  EXPECT_TRUE(std::isnan(metrics.global_grade.value()));

  stats.add(1.0);
  evaluation.evaluate_global_response();
  EXPECT_EQ(reporter.calls,
            (std::vector<std::string>{"open", "send 1", "send 0", "close"}));
  EXPECT_EQ(metrics.global_grade.value(), 1.0);
  EXPECT_EQ(metrics.global_response_time.value(), 1.0);

  reporter.calls.clear();
  reporter.up = false;
  stats.add(0.1);
  evaluation.evaluate_global_response();
  EXPECT_EQ(reporter.calls,
            (std::vector<std::string>{"open", "drop 1", "drop 0", "close"}));
  EXPECT_EQ(evaluation.state(), 0) << "a change is reported once";
  EXPECT_EQ(metrics.events[0][1].value(), 1u);  // state, global
  EXPECT_EQ(metrics.events[1][1].value(), 1u);  // perf, global
  EXPECT_EQ(metrics.event_send_failures.value(), 2u);
}

}  // namespace
}  // namespace corvaned
