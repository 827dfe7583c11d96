#include "corvaned/main_loop.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/check_list.h"
#include "corvaned/log.h"
#include "tests/support/temp_dir.h"

namespace corvaned {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A clock that gives scripted readings and a sleep that only records; both
// append to one journal so that tests see the order of sleep and
// evaluation.
class FakeTime {
 public:
  explicit FakeTime(std::deque<double> readings)
      : readings_(std::move(readings)) {}

  LoopClock clock() {
    return LoopClock{[this] {
                       if (readings_.empty()) {
                         ADD_FAILURE() << "clock read more often than scripted";
                         return 0.0;
                       }
                       const double now = readings_.front();
                       readings_.pop_front();
                       return now;
                     },
                     [this](double seconds) {
                       sleeps.push_back(seconds);
                       journal.push_back("sleep");
                     }};
  }

  std::vector<double> sleeps;
  std::vector<std::string> journal;

 private:
  std::deque<double> readings_;
};

class MainLoopTest : public ::testing::Test {
 protected:
  MainLoopTest()
      : capture_([this](std::string_view line) { lines_.emplace_back(line); }) {
    settings_.infile = dir_.file("list.json");
    settings_.delay = 5;
  }

  void write_list(const std::string& text) { dir_.write("list.json", text); }

  // Runs one iteration whose loading and queueing read the clock at
  // `start` and then at `end`.
  void run(double start, double end) {
    FakeTime time({start, end});
    MainLoop loop(
        settings_, urlq_, [&] { time.journal.push_back("evaluate"); },
        time.clock());
    loop.run_iteration();
    sleeps_.insert(sleeps_.end(), time.sleeps.begin(), time.sleeps.end());
    journal_ = time.journal;
  }

  std::vector<std::string> urls_queued() {
    std::vector<std::string> urls;
    while (std::optional<CheckRequest> r =
               urlq_.take_for(std::chrono::seconds(0))) {
      urls.push_back(r->url);
    }
    return urls;
  }

  corvane_test::ScopedTempDir dir_;
  Settings settings_;
  WorkQueue urlq_;
  std::vector<std::string> lines_;
  std::vector<double> sleeps_;
  std::vector<std::string> journal_;

 private:
  ScopedLogCapture capture_;
};

struct SleepCase {
  const char* name;
  long delay;
  double start;
  double end;  // clock after loading and queueing
  std::optional<std::string> line;
  double sleep;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SleepTimeTest : public MainLoopTest,
                      public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepTimeTest, SleepsOutTheRestOfTheDelayThenEvaluates) {
  const SleepCase& c = GetParam();
  settings_.delay = c.delay;
  write_list(R"({"urls": [{"url": "http://a/", "tests": null}]})");
  run(c.start, c.end);
  if (c.line) {
    EXPECT_THAT(lines_, ElementsAre(*c.line));
  } else {
    EXPECT_THAT(lines_, IsEmpty());
  }
  ASSERT_EQ(sleeps_.size(), 1u);
  EXPECT_DOUBLE_EQ(sleeps_[0], c.sleep);
  EXPECT_THAT(journal_, ElementsAre("sleep", "evaluate"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SleepTimeTest,
    ::testing::Values(
        SleepCase{"LoadLongerByTwoAndAHalf", 5, 1000.0, 1007.6,
                  "INFO: sleeptime=-2, changing it to 0", 0.0},
        // -0.3 is truncated toward zero, not rounded down to -1.
        SleepCase{"LoadLongerByAFraction", 5, 1000.0, 1005.3,
                  "INFO: sleeptime=0, changing it to 0", 0.0},
        SleepCase{"LoadLongerByThreeAndAHalf", 5, 1000.0, 1008.75,
                  "INFO: sleeptime=-3, changing it to 0", 0.0},
        SleepCase{"LoadExactlyTheDelay", 5, 1000.0, 1005.0, std::nullopt, 0.0},
        SleepCase{"FractionIsSlept", 5, 1000.0, 1001.25, std::nullopt, 3.75},
        SleepCase{"InstantLoad", 300, 50.0, 50.0, std::nullopt, 300.0}),
    [](const ::testing::TestParamInfo<SleepCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(SleepTimeAfterTest, HugeOverrunStillPrintsAWholeNumber) {
  std::vector<std::string> lines;
  ScopedLogCapture capture(
      [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(sleep_time_after(5, 1e6 + 5.5), 0.0);
  EXPECT_THAT(lines, ElementsAre("INFO: sleeptime=-1000000, changing it to 0"));
}

TEST_F(MainLoopTest, OnlyLoadingAndQueueingAreSubtracted) {
  write_list(R"({"urls": []})");
  // The evaluation of the first iteration takes from t=4 to t=100; that time
  // is not taken off the second iteration's sleep.
  run(0.0, 1.0);
  run(100.0, 101.5);
  EXPECT_THAT(sleeps_, ElementsAre(4.0, 3.5));
}

TEST_F(MainLoopTest, QueuesOneRequestPerEntryInOrderBehindEarlierOnes) {
  write_list(R"({"urls": [
      {"url": "http://a/", "tests": {"positive": ["ok"]}, "owner": "ops"},
      {"url": "http://b/", "tests": null},
      {"url": "http://a/", "tests": {}}]})");
  run(0, 0);
  write_list(R"({"urls": [{"url": "http://c/", "tests": null}]})");
  run(0, 0);
  // Nothing drains the queue between iterations.
  const CheckRequest first = urlq_.take();
  EXPECT_EQ(first.url, "http://a/");
  ASSERT_NE(first.item, nullptr);
  EXPECT_EQ(first.item->at("owner"), "ops");
  EXPECT_EQ(first.tests.get(), &first.item->at("tests"));
  EXPECT_THAT(urls_queued(),
              ElementsAre("http://b/", "http://a/", "http://c/"));
}

TEST_F(MainLoopTest, EmptyUrlsQueuesNothingAndSleepsTheWholeDelay) {
  write_list(R"({"urls": []})");
  run(10.0, 10.0);
  EXPECT_THAT(urls_queued(), IsEmpty());
  EXPECT_THAT(sleeps_, ElementsAre(5.0));
  EXPECT_THAT(journal_, ElementsAre("sleep", "evaluate"));
}

TEST_F(MainLoopTest, OverridesApplyAndOutliveTheirKeys) {
  settings_.site_hostname.set("from-command-line");
  write_list(R"({"urls": [], "hostname": "web-1",
                 "responsetime_warn": "0.5", "responsetime_crit": 2})");
  run(0, 0);
  EXPECT_EQ(settings_.site_hostname.get(), "web-1");
  EXPECT_DOUBLE_EQ(settings_.avg_resp_warn, 0.5);
  EXPECT_DOUBLE_EQ(settings_.avg_resp_crit, 2.0);

  // Removing the keys keeps the last values, not the command line's.
  write_list(R"({"urls": []})");
  run(0, 0);
  EXPECT_EQ(settings_.site_hostname.get(), "web-1");
  EXPECT_DOUBLE_EQ(settings_.avg_resp_warn, 0.5);
  EXPECT_DOUBLE_EQ(settings_.avg_resp_crit, 2.0);

  // Each key on its own replaces only its setting.
  write_list(R"({"urls": [], "responsetime_crit": "3.5"})");
  run(0, 0);
  EXPECT_EQ(settings_.site_hostname.get(), "web-1");
  EXPECT_DOUBLE_EQ(settings_.avg_resp_warn, 0.5);
  EXPECT_DOUBLE_EQ(settings_.avg_resp_crit, 3.5);
}

TEST_F(MainLoopTest, FileMadeInvalidMidRunEndsWithCheckListError) {
  write_list(R"({"urls": [{"url": "http://a/", "tests": null}],
                 "hostname": "web-1"})");
  run(0, 0);
  ASSERT_THAT(urls_queued(), ElementsAre("http://a/"));

  struct Case {
    const char* name;
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"half-written", R"({"urls": [{"url": "http://b/", "te)",
       LOAD_FAILURE_MESSAGE},
      {"no-tests", R"({"hostname": "web-2", "urls": [{"url": "http://b/"}]})",
       settings_.infile + R"(: urls[0]: missing "tests")"},
      {"bad-threshold",
       R"({"hostname": "web-2", "responsetime_warn": null,
           "urls": [{"url": "http://b/", "tests": null}]})",
       settings_.infile + R"(: "responsetime_warn": null is not a number)"},
  };
  for (const Case& c : cases) {
    write_list(c.text);
    FakeTime time({0.0, 0.0});
    MainLoop loop(
        settings_, urlq_, [&] { time.journal.push_back("evaluate"); },
        time.clock());
    try {
      loop.run_iteration();
      ADD_FAILURE() << c.name << ": the iteration went on";
    } catch (const CheckListError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // The broken iteration queues nothing, sleeps not, evaluates not and
    // changes no setting.
    EXPECT_THAT(time.journal, IsEmpty()) << c.name;
    EXPECT_THAT(urls_queued(), IsEmpty()) << c.name;
    EXPECT_EQ(settings_.site_hostname.get(), "web-1") << c.name;
  }
}

TEST(LoopClockTest, SystemSleepKeepsTheFraction) {
  const LoopClock clock = LoopClock::system();
  const double before = clock.now_seconds();
  clock.sleep(0.05);
  const double after = clock.now_seconds();
  EXPECT_GE(after - before, 0.05);
  // Nothing to sleep: these return rather than wait or fail.
  clock.sleep(0);
  clock.sleep(-3.5);
}

}  // namespace
}  // namespace corvaned
