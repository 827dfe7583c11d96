#include "corvaned/main_loop.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/check_list.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/log.h"
#include "corvaned/result_rules.h"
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
                       if (during_sleep) during_sleep();
                     }};
  }

  std::function<void()> during_sleep;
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

  // Runs one iteration of the fixture's loop, whose loading and queueing
  // read the clock at `start` and then at `end`. The loop is the same from
  // one iteration to the next, as in the daemon.
  void run(double start, double end) {
    time_ = FakeTime({start, end});
    time_.during_sleep = during_sleep_;
    loop_.run_iteration();
    sleeps_.insert(sleeps_.end(), time_.sleeps.begin(), time_.sleeps.end());
    journal_ = time_.journal;
  }

  std::vector<std::string> urls_queued() {
    std::vector<std::string> urls;
    while (std::optional<CheckRequest> r =
               urlq_.take_for(std::chrono::seconds(0))) {
      urls.push_back(r->url());
    }
    return urls;
  }

  corvane_test::ScopedTempDir dir_;
  Settings settings_;
  WorkQueue urlq_;
  DaemonMetrics metrics_;
  std::vector<std::string> lines_;
  std::vector<double> sleeps_;
  std::vector<std::string> journal_;
  std::function<void()> during_sleep_;

  void stop_on(const Shutdown& shutdown) { loop_.stop_on(shutdown); }
  void publish_urls_to(ListedUrls& listed) { loop_.publish_urls_to(listed); }

 private:
  ScopedLogCapture capture_;
  FakeTime time_{{}};
  MainLoop loop_{settings_, urlq_, metrics_,
                 [this] { time_.journal.push_back("evaluate"); },
                 time_.clock()};
};

// A stop that comes while the loop sleeps out its delay leaves out the
// evaluation of the cut iteration; an iteration that begins after a stop
// queues nothing.
TEST_F(MainLoopTest, StopLeavesOutEvaluationAndQueueing) {
  write_list(R"({"urls": [{"url": "http://a/", "tests": null}]})");
  Shutdown shutdown;
  stop_on(shutdown);
  run(0, 1);
  EXPECT_THAT(journal_, ElementsAre("sleep", "evaluate"));
  EXPECT_THAT(urls_queued(), ElementsAre("http://a/"));

  write_list(R"({"urls": [{"url": "http://b/", "tests": null}]})");
  during_sleep_ = [&] { shutdown.request(SIGTERM); };
  run(0, 1);
  EXPECT_THAT(journal_, ElementsAre("sleep"));
  EXPECT_THAT(urls_queued(), ElementsAre("http://b/"));

  write_list(R"({"urls": [{"url": "http://c/", "tests": null}]})");
  run(0, 1);
  EXPECT_THAT(journal_, IsEmpty());
  EXPECT_THAT(urls_queued(), IsEmpty());
}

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

// Each iteration is counted, and one whose loading and queueing outlast
// the delay is counted as an overrun; one that fits is not.
TEST_F(MainLoopTest, CountsIterationsAndOverruns) {
  write_list(R"({"urls": []})");
  run(0, 1);
  EXPECT_EQ(metrics_.iterations.value(), 1u);
  EXPECT_EQ(metrics_.iteration_overruns.value(), 0u);
  run(10, 20);
  EXPECT_EQ(metrics_.iterations.value(), 2u);
  EXPECT_EQ(metrics_.iteration_overruns.value(), 1u);
  EXPECT_EQ(metrics_.last_iteration_start.value(), 10.0);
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
      {"url": "http://a/", "tests": {"positive": ["ok"]}, "returncode": 301},
      {"url": "http://b/", "tests": null},
      {"url": "http://a/", "tests": {}}]})");
  run(0, 0);
  write_list(R"({"urls": [{"url": "http://c/", "tests": null}]})");
  run(0, 0);
  // Nothing drains the queue between iterations.
  const CheckRequest first = urlq_.take();
  EXPECT_EQ(first.url(), "http://a/");
  EXPECT_EQ(*first.tests(), Json::parse(R"({"positive": ["ok"]})"));
  ASSERT_NE(first.entry->returncode, nullptr);
  EXPECT_EQ(*first.entry->returncode, 301);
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
        settings_, urlq_, metrics_, [&] { time.journal.push_back("evaluate"); },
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

// The id that list_of() gave a request's entry, or "again:<url>" for a
// resubmission, which has no entry of the list.
std::string id_of(const CheckRequest& r) {
  return r.entry->returncode ? r.entry->returncode->get<std::string>()
                             : "again:" + r.url();
}

// What the work queue holds, front first, by id_of().
std::vector<std::string> queued_ids(WorkQueue& urlq) {
  std::vector<std::string> ids;
  while (std::optional<CheckRequest> r =
             urlq.take_for(std::chrono::seconds(0))) {
    ids.push_back(id_of(*r));
  }
  return ids;
}

// A check-list of entries with ids, each "id=url". The id goes in the one
// key besides "url" and "tests" that a request carries.
std::string list_of(const std::vector<std::string>& entries) {
  Json urls = Json::array();
  for (const std::string& e : entries) {
    const auto eq = e.find('=');
    urls.push_back({{"returncode", e.substr(0, eq)},
                    {"url", "http://" + e.substr(eq + 1) + "/"},
                    {"tests", nullptr}});
  }
  return Json{{"urls", urls}}.dump();
}

struct SkipCase {
  const char* name;
  std::vector<std::string> first;   // entries of the first iteration
  int finished;                     // requests checked and handled between
  int running;                      // requests taken after them, still run
  std::vector<std::string> second;  // entries of the second iteration
  std::vector<std::string> queue;   // ids in the queue afterwards
  std::size_t skipped;              // in the second iteration's line
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipQueuedTest : public MainLoopTest,
                       public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipQueuedTest, EntryWhoseEarlierCheckIsInFlightIsNotQueuedAgain) {
  const SkipCase& c = GetParam();
  write_list(list_of(c.first));
  run(0, 0);
  EXPECT_THAT(lines_, IsEmpty());
  // Workers take from the front. A finished check's request and result are
  // gone; a running one's request is still held by its worker.
  for (int i = 0; i < c.finished; ++i) urlq_.take();
  std::vector<CheckRequest> running;
  for (int i = 0; i < c.running; ++i) running.push_back(urlq_.take());

  write_list(list_of(c.second));
  run(0, 0);
  EXPECT_EQ(queued_ids(urlq_), c.queue);
  if (c.skipped > 0) {
    EXPECT_THAT(lines_,
                ElementsAre("INFO Skipped " + std::to_string(c.skipped) +
                            " check-list entries whose check from an "
                            "earlier iteration is still queued or running"));
  } else {
    EXPECT_THAT(lines_, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkipQueuedTest,
    ::testing::Values(SkipCase{"AllFinishedQueuesAll",
                               {"a1=a", "b1=b", "a2=a"},
                               3,
                               0,
                               {"A1=a", "B1=b", "A2=a"},
                               {"A1", "B1", "A2"},
                               0},
                      SkipCase{"NoneTakenQueuesNone",
                               {"a1=a", "b1=b", "a2=a"},
                               0,
                               0,
                               {"A1=a", "B1=b", "A2=a"},
                               {"a1", "b1", "a2"},
                               3},
                      // Two entries with one URL are two checks: the one
                      // whose check finished is queued, the other, whose
                      // request still waits, is skipped.
                      SkipCase{"DuplicateUrlWithTheFirstFinished",
                               {"a1=a", "b1=b", "a2=a"},
                               1,
                               0,
                               {"A1=a", "B1=b", "A2=a"},
                               {"b1", "a2", "A1"},
                               2},
                      SkipCase{"MoreEntriesWithTheUrlThanWaiting",
                               {"a1=a"},
                               0,
                               0,
                               {"A1=a", "A2=a", "B1=b", "A3=a"},
                               {"a1", "A2", "B1", "A3"},
                               1},
                      // The entry left at the first place had its check
                      // finished; the requests of the places that went
                      // wait on.
                      SkipCase{"FewerEntriesWithTheUrlThanWaiting",
                               {"a1=a", "a2=a", "a3=a"},
                               1,
                               0,
                               {"A1=a"},
                               {"a2", "a3", "A1"},
                               0},
                      SkipCase{"UrlNoLongerListed",
                               {"a1=a", "b1=b"},
                               0,
                               0,
                               {"B1=b", "C1=c"},
                               {"a1", "b1", "C1"},
                               1},
                      // A check that a worker still runs (a page that never
                      // ends) is skipped as one that waits: it must not
                      // take one more worker at every iteration.
                      SkipCase{"RunningIsSkipped",
                               {"a1=a", "b1=b"},
                               0,
                               1,
                               {"A1=a", "B1=b"},
                               {"b1"},
                               2},
                      SkipCase{"FinishedQueuedRunningSkipped",
                               {"a1=a", "b1=b", "c1=c"},
                               1,
                               1,
                               {"A1=a", "B1=b", "C1=c"},
                               {"c1", "A1"},
                               2},
                      // The running checks of the entries with a URL hold
                      // back those entries only, by their places.
                      SkipCase{"MoreEntriesWithTheUrlThanRunning",
                               {"a1=a", "a2=a"},
                               0,
                               2,
                               {"A1=a", "A2=a", "A3=a"},
                               {"A3"},
                               2}),
    [](const ::testing::TestParamInfo<SkipCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A request may wait through many iterations: it must not keep other
// entries alive that long, and the list's later iterations must not keep
// its entry alive. What holds it: the request, the loop's note of the
// request in flight, and the published list of URLs.
TEST_F(MainLoopTest, QueuedRequestHoldsOnlyItsOwnEntry) {
  ListedUrls listed;
  publish_urls_to(listed);
  write_list(list_of({"a1=a", "b1=b"}));
  run(0, 0);
  for (const char* id : {"a1", "b1"}) {
    const CheckRequest r = urlq_.take();
    EXPECT_EQ(id_of(r), id);
    EXPECT_EQ(r.entry.use_count(), 3) << id;
  }
}

TEST_F(MainLoopTest, ResubmissionsDoNotHoldBackTheirEntry) {
  // The result stage puts a failed check back without its entry.
  CheckResult failed;
  failed.url = "http://a/";
  urlq_.put(resubmission_of(failed));
  write_list(list_of({"a1=a"}));
  run(0, 0);
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_THAT(queued_ids(urlq_), ElementsAre("again:http://a/", "a1"));
}

// A retry is part of its entry's check: while it waits or runs, the entry
// is not queued beside it; once the retried check is handled, it is.
TEST_F(MainLoopTest, EntryWhoseRetryIsInFlightIsNotQueuedAgain) {
  write_list(list_of({"a1=a"}));
  run(0, 0);
  {
    // A worker runs the check; it gives no answer and the result stage puts
    // it back. Request and result are gone, the retry waits.
    const CheckRequest request = urlq_.take();
    CheckResult result;
    result.url = request.url();
    result.rc = std::string("Timeout");
    result.in_flight = request.in_flight;
    urlq_.put(resubmission_of(result));
  }
  run(0, 0);
  EXPECT_THAT(lines_, ElementsAre(skipped_entries_line(1)));
  {
    const CheckRequest retry = urlq_.take();  // the retry runs
    run(0, 0);
    EXPECT_THAT(lines_,
                ElementsAre(skipped_entries_line(1), skipped_entries_line(1)));
    EXPECT_EQ(urlq_.size(), 0u);
  }
  run(0, 0);  // the retry's result was handled
  EXPECT_THAT(queued_ids(urlq_), ElementsAre("a1"));
}

// /healthz waits for results only while the shard's list has entries, and
// from the first iteration that has some.
TEST_F(MainLoopTest, ChecksAreOwedFromTheFirstIterationWithEntries) {
  EXPECT_TRUE(std::isnan(metrics_.checks_owed_since.value()));
  write_list(R"({"urls": []})");
  run(10, 10);
  EXPECT_TRUE(std::isnan(metrics_.checks_owed_since.value()));
  write_list(list_of({"a1=a"}));
  run(20, 20);
  EXPECT_EQ(metrics_.checks_owed_since.value(), 20);
  run(30, 30);
  EXPECT_EQ(metrics_.checks_owed_since.value(), 20);
  write_list(R"({"urls": []})");
  run(40, 40);
  EXPECT_TRUE(std::isnan(metrics_.checks_owed_since.value()));
}

TEST_F(MainLoopTest, WaitingRequestsAreSkippedAgainUntilChecked) {
  write_list(list_of({"a1=a", "b1=b"}));
  run(0, 0);
  run(0, 0);
  run(0, 0);
  // With no worker (--threads 0) the queue stays at one per entry.
  EXPECT_EQ(urlq_.size(), 2u);
  EXPECT_THAT(lines_,
              ElementsAre(skipped_entries_line(2), skipped_entries_line(2)));

  urlq_.take();  // a1, checked and its result handled
  run(0, 0);
  EXPECT_THAT(queued_ids(urlq_), ElementsAre("b1", "a1"));
  EXPECT_EQ(lines_.back(), skipped_entries_line(1));
}

// One worker slower than the delay: it takes one request per iteration.
// Two entries with one URL (one expecting 200, one 404, say) must both go on
// being checked, each in its turn, not the later one alone.
TEST_F(MainLoopTest, EntriesWithOneUrlTakeTurnsWithOneSlowWorker) {
  write_list(list_of({"first=a", "second=a"}));
  run(0, 0);
  std::vector<std::string> checked;
  for (int iteration = 0; iteration < 6; ++iteration) {
    // Taken, checked and handled within the iteration.
    checked.push_back(id_of(urlq_.take()));
    run(0, 0);
  }
  EXPECT_THAT(checked, ElementsAre("first", "second", "first", "second",
                                   "first", "second"));
}

// A sleep of 0.05 s that lost its fraction would take 0 s or a whole
// second. Every try takes at least 0.05 s; a busy machine may stretch a try
// past a second, but not every one of five, while a sleep rounded up to the
// second stretches them all.
TEST(LoopClockTest, SystemSleepKeepsTheFraction) {
  const LoopClock clock = LoopClock::system();
  std::vector<double> slept;
  while (slept.size() < 5 && (slept.empty() || slept.back() >= 1.0)) {
    const double before = clock.now_seconds();
    clock.sleep(0.05);
    slept.push_back(clock.now_seconds() - before);
  }
  for (const double s : slept) EXPECT_GE(s, 0.05);
  EXPECT_LT(slept.back(), 1.0) << "every sleep of 0.05 s took a second";
  // Nothing to sleep: these return rather than wait or fail.
  clock.sleep(0);
  clock.sleep(-3.5);
}

}  // namespace
}  // namespace corvaned
