// The global evaluation against a real trellum-listen on the daemon's fixed
// event port.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/global_evaluation.h"
#include "tests/support/certs.h"
#include "tests/support/listener.h"

namespace corvaned {
namespace {

using std::chrono::milliseconds;

class GlobalEvaluationEventsTest : public ::testing::Test {
 protected:
  GlobalEvaluationEventsTest() {
    settings_.trellum_hostname = listener_->address();
    settings_.timeout = 5;
    settings_.site_hostname.set("global-test");
    settings_.trellum_cert = corvane_test::test_certs().client_cert;
    settings_.trellum_key = corvane_test::test_certs().client_key;
    settings_.cacert = corvane_test::test_certs().ca;
  }

  std::unique_ptr<corvane_test::TrellumListener> listener_ =
      corvane_test::TrellumListener::on_dedicated_address(5011);
  Settings settings_;
  GlobalStats stats_;
  DaemonMetrics metrics_;
  TrellumReporter reporter_{settings_, metrics_,
                            TrellumReporter::Outages::kSilent};
  GlobalEvaluation evaluation_{stats_, settings_, reporter_, metrics_};
};

// Grades 0, 1, 1, 0 in four graded steps, with steps that counted nothing
// between them: a state change at the second and the fourth only, a perf
// event at each, one connection per graded step and none for the others.
TEST_F(GlobalEvaluationEventsTest, StateChangesOnlyWhenTheGradeChanges) {
  struct Step {
    std::vector<double> times;  // response times counted before the step
    int grade;
    bool change;
  };
  const std::vector<Step> steps = {
      {{}, 0, false}, {{0.25, 0.5, 0.75}, 0, false}, {{0.9}, 1, true},
      {{}, 1, false}, {{1.0, 1.0}, 1, false},        {{0.1}, 0, false},
  };
  // The fourth graded step returns to 0 from 1: a change.
  std::vector<std::pair<int, bool>> expected;  // per graded step
  int state = 0;
  for (const Step& s : steps) {
    for (const double t : s.times) stats_.add(t);
    evaluation_.evaluate_global_response();
    if (s.times.empty()) {
      EXPECT_EQ(evaluation_.state(), state) << "a step with nothing counted";
      continue;
    }
    expected.emplace_back(s.grade, s.grade != state);
    state = s.grade;
    EXPECT_EQ(evaluation_.state(), state);
    EXPECT_EQ(stats_.take_and_reset().resp_count, 0) << "totals were reset";
  }
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[1], std::make_pair(1, true));
  EXPECT_EQ(expected[2], std::make_pair(1, false));
  EXPECT_EQ(expected[3], std::make_pair(0, true));

  const auto events = listener_->events_until(6, milliseconds(10000));
  ASSERT_EQ(events.size(), 6u);
  std::map<long, std::vector<nlohmann::json>> by_connection;
  for (const auto& e : events) by_connection[e.at("conn")].push_back(e);
  ASSERT_EQ(by_connection.size(), 4u);
  // Connections are numbered as accepted; the empty steps took none.
  EXPECT_EQ(by_connection.rbegin()->first - by_connection.begin()->first, 3);
  std::size_t i = 0;
  for (const auto& [conn, list] : by_connection) {
    const auto [grade, change] = expected[i++];
    ASSERT_EQ(list.size(), change ? 2u : 1u) << "connection " << conn;
    if (change) {
      EXPECT_EQ(list[0].at("flags"), 1);
      EXPECT_EQ(list[0].at("rc"), grade);
    }
    EXPECT_EQ(list.back().at("flags"), 0);
    EXPECT_EQ(list.back().at("rc"), grade);
    for (const auto& e : list) {
      EXPECT_EQ(e.at("hostname"), "global-test");
      EXPECT_EQ(e.at("object"), "AVERAGE_RESPONSE");
    }
  }
  EXPECT_EQ(events.front().at("data"),
            "Average global site response time is 0.500000 seconds|"
            "gauge=0.500000;0.0;0.0;0.900000;1.100000");
}

// Thresholds are read at each step, so a change in the check-list file
// shows in the same step's grade and figure.
TEST_F(GlobalEvaluationEventsTest, ThresholdsOfTheStepApply) {
  settings_.avg_resp_warn = 2.0;
  settings_.avg_resp_crit = 1.0;
  stats_.add(1.5);
  evaluation_.evaluate_global_response();
  const auto events = listener_->events_until(2, milliseconds(10000));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("flags"), 1);
  EXPECT_EQ(events[0].at("rc"), 2);
  EXPECT_EQ(events[1].at("data"),
            "Average global site response time is 1.500000 seconds|"
            "gauge=1.500000;0.0;0.0;2.000000;1.000000");
}

}  // namespace
}  // namespace corvaned
