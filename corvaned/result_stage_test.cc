// The result stage with an in-memory store and a recording reporter: the
// retry table, the totals and the idle close, with no I/O.
#include "corvaned/result_stage.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trellum/event.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/log.h"
#include "corvaned/store.h"

namespace corvaned {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;

const char* const PAGE = "http://a.test/page";
const char* const WSDL_OP = "http://s.test/svc?wsdl add";
const char* const SOAP_ENTRY = "SOAPCall http://s.test/svc?wsdl add 1,2";

CheckResult page_result(ReturnCode rc, double seconds = 0.25) {
  CheckResult r;
  r.url = PAGE;
  r.tests = std::make_shared<const Json>(Json::object());
  r.start = make_local_time(2024, 3, 1, 12, 0, 5);
  r.end = r.start +
          std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  r.rc = std::move(rc);
  return r;
}

CheckResult soap_result(const std::string& rc) {
  CheckResult r = page_result(rc, 0.5);
  r.url = WSDL_OP;
  r.tests = nullptr;
  r.soap_entry = SOAP_ENTRY;
  return r;
}

class MemoryStore final : public RecordStore {
 public:
  std::optional<std::string> get(const std::string& key) override {
    if (down) throw StoreError("GET " + key + ": down", true);
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const std::string& value) override {
    if (down) throw StoreError("SET " + key + ": down", true);
    values[key] = value;
  }
  void queue_set(const std::string& key, const std::string& value) override {
    ++held_back;
    RecordStore::queue_set(key, value);
  }
  void del(const std::string& key) override {
    if (down) throw StoreError("DEL " + key + ": down", true);
    values.erase(key);
  }
  std::vector<std::string> keys_with_prefix(
      const std::string& prefix) override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
    return keys;
  }
  std::vector<Fetched> get_all(const std::vector<std::string>& keys) override {
    batches.push_back(keys.size());
    return RecordStore::get_all(keys);
  }
  std::vector<std::optional<StoreError>> collect_writes() override {
    std::vector<std::optional<StoreError>> sets = RecordStore::collect_writes();
    batches.push_back(sets.size());
    return sets;
  }
  std::map<std::string, std::string> values;
  // Every command fails while set.
  bool down = false;
  // SETs that may wait for the next write.
  int held_back = 0;
  // The size of each batch of GETs, or of SETs collected, in order.
  std::vector<std::size_t> batches;
};

class RecordingReporter final : public EventReporter {
 public:
  void open() override { held = true; }
  // Records the event when the receiver is up; drops it otherwise. Raises
  // what the event client lets through when `raises`.
  bool send(const trellum::TrellumEvent& event) override {
    open();
    if (raises) throw trellum::TrellumError("socket: Too many open files");
    if (!up) return false;
    events.push_back(event);
    return true;
  }
  bool close() override {
    const bool was = held;
    held = false;
    return was;
  }
  bool holds_connection() const override { return held; }
  bool held = false;
  bool up = true;
  bool raises = false;
  std::vector<trellum::TrellumEvent> events;
};

class ResultStageTest : public ::testing::Test {
 protected:
  ResultStage make_stage(milliseconds take_wait = milliseconds(50)) {
    return ResultStage(settings_, urlq_, stats_, store_, reporter_, metrics_,
                       take_wait);
  }

  std::optional<std::string> stored(const std::string& url) {
    return store_.get("corvane:lastcheck:" + url);
  }

  std::vector<std::string> drain_urlq() {
    std::vector<std::string> urls;
    while (auto r = urlq_.take_for(milliseconds(0))) {
      EXPECT_EQ(r->entry->returncode, nullptr)
          << "a resubmission carries no entry";
      urls.push_back(r->url());
    }
    return urls;
  }

  Settings settings_;
  MemoryStore store_;
  RecordingReporter reporter_;
  DaemonMetrics metrics_;
  WorkQueue urlq_;
  GlobalStats stats_;
  std::vector<std::string> log_;
  ScopedLogCapture capture_{
      [this](std::string_view line) { log_.emplace_back(line); }};
};

// The retest table: which attempts are resubmitted, which are reported,
// and the INFO lines, for runs of results of one URL.
TEST_F(ResultStageTest, RetryTable) {
  const std::string fail_line =
      std::string("INFO Resubmitting because of site failure(res[rc]=") +
      "Timeout): " + PAGE;
  const std::string final_line =
      std::string("INFO Final resubmission resulted in another failure: ") +
      PAGE;
  const std::string debug_line = "DEBUG: res[rc] is not an int: Timeout";
  auto answered = [](const char* code) {
    return std::string(
               "INFO Resubmission resulted in a successful response(res[rc]=") +
           code + "): " + PAGE;
  };
  struct Case {
    const char* name;
    std::vector<ReturnCode> rcs;
    std::size_t resubmissions;
    std::vector<std::string> log;
    std::int64_t counted;
    std::string stored_rc;
  };
  const ReturnCode T = std::string("Timeout");
  const std::vector<ReturnCode> eight(8, T);
  std::vector<ReturnCode> eight_then_one = eight;
  eight_then_one.push_back(T);
  std::vector<ReturnCode> seven_then_200(7, T);
  seven_then_200.push_back(200);
  const std::vector<Case> cases = {
      {"never answers",
       eight,
       7,
       {fail_line, final_line, debug_line},
       1,
       "Timeout"},
      {"a failure, then an answer",
       {T, 200},
       1,
       {fail_line, answered("200")},
       1,
       "200"},
      {"a 500 on the resubmission is an answer",
       {T, 500},
       1,
       {fail_line, answered("500")},
       1,
       "500"},
      {"the last resubmission answers",
       seven_then_200,
       7,
       {fail_line, answered("200")},
       1,
       "200"},
      {"answers every time", {200, 200, 500}, 0, {}, 3, "500"},
      {"a failure after a reported one starts a new run",
       eight_then_one,
       8,
       {fail_line, final_line, debug_line, fail_line},
       1,
       "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.values.clear();
    ResultStage stage = make_stage();
    log_.clear();
    for (const ReturnCode& rc : c.rcs) stage.handle(page_result(rc));
    const std::vector<std::string> resubmitted = drain_urlq();
    EXPECT_EQ(resubmitted, std::vector<std::string>(c.resubmissions, PAGE));
    EXPECT_THAT(log_, ElementsAreArray(c.log));
    const GlobalStats::Taken taken = stats_.take_and_reset();
    EXPECT_EQ(taken.resp_count, c.counted);
    EXPECT_DOUBLE_EQ(taken.resp_agg, 0.25 * static_cast<double>(c.counted));
    const auto record = stored(PAGE);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(Json::parse(*record).at("rc"), c.stored_rc);
  }
}

// The retest entry counts down from 6 at each further failure, whichever
// request produced it.
TEST_F(ResultStageTest, RetriesCountDownPerUrl) {
  ResultStage stage = make_stage();
  EXPECT_EQ(stage.retries_left(PAGE), std::nullopt);
  for (int expected : {6, 5, 4, 3, 2, 1, 0}) {
    stage.handle(page_result(std::string("Timeout")));
    EXPECT_EQ(stage.retries_left(PAGE), expected);
  }
  stage.handle(page_result(std::string("Timeout")));
  EXPECT_EQ(stage.retries_left(PAGE), std::nullopt);
}

// SOAP failures go through the same table, but come back as the whole
// entry text so that the worker sends them to the SOAP check again; the
// record is kept under the WSDL address and operation.
TEST_F(ResultStageTest, SoapFailuresAreRetriedAsSoapCalls) {
  ResultStage stage = make_stage();
  for (int i = 0; i < 8; ++i) stage.handle(soap_result("Exception"));
  EXPECT_EQ(drain_urlq(), std::vector<std::string>(7, SOAP_ENTRY));
  EXPECT_THAT(
      log_,
      ElementsAreArray(std::vector<std::string>{
          std::string("INFO Resubmitting because of site failure(res[rc]="
                      "Exception): ") +
              WSDL_OP,
          std::string("INFO Final resubmission resulted in another failure: ") +
              WSDL_OP,
          "DEBUG: res[rc] is not an int: Exception"}));
  const auto record = stored(WSDL_OP);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, std::string(R"({"url": ")") + WSDL_OP +
                         R"(", "starttime": "2024-03-01T12:00:05", )"
                         R"("elapsedtime": "0:00:00.500000", )"
                         R"("rc": "Exception", "message": "", )"
                         R"("positive": "", "negative": ""})");

  log_.clear();
  stage.handle(soap_result("Value Error"));
  stage.handle(soap_result("Success"));
  EXPECT_EQ(drain_urlq(), std::vector<std::string>{SOAP_ENTRY});
  EXPECT_THAT(log_,
              ElementsAreArray(std::vector<std::string>{
                  std::string("INFO Resubmitting because of site failure("
                              "res[rc]=Value Error): ") +
                      WSDL_OP,
                  std::string("INFO Resubmission resulted in a successful "
                              "response(res[rc]=Success): ") +
                      WSDL_OP}));
  EXPECT_EQ(Json::parse(*stored(WSDL_OP)).at("rc"), "Success");
}

// The elapsed time counted is the normal form's seconds, days dropped.
TEST_F(ResultStageTest, TotalsCountNormalisedElapsedTime) {
  ResultStage stage = make_stage();
  stage.handle(page_result(200, 1.5));
  stage.handle(page_result(200, -1.5));
  const GlobalStats::Taken taken = stats_.take_and_reset();
  EXPECT_EQ(taken.resp_count, 2);
  EXPECT_DOUBLE_EQ(taken.resp_agg, 1.5 + 86398.5);
}

// A site flips from 200 to 500 while the event daemon drops events: the
// record holds 500 at once, and the change is reported by the first result
// after the daemon is back; once only.
TEST_F(ResultStageTest, StateChangeDuringEventOutageIsReportedLater) {
  ResultStage stage = make_stage();
  auto flags_sent = [this] {
    std::vector<int> flags;
    for (const auto& e : reporter_.events) {
      flags.push_back(static_cast<int>(e.flags()));
    }
    reporter_.events.clear();
    return flags;
  };
  stage.handle(page_result(200));
  EXPECT_EQ(flags_sent(), std::vector<int>{0});

  reporter_.up = false;
  stage.handle(page_result(500));
  stage.handle(page_result(500));
  EXPECT_EQ(Json::parse(*stored(PAGE)).at("rc"), "500");

  reporter_.up = true;
  stage.handle(page_result(500));
  ASSERT_EQ(flags_sent(), (std::vector<int>{1, 0}));
  stage.handle(page_result(500));
  EXPECT_EQ(flags_sent(), std::vector<int>{0});

  // A flip and a flip back during an outage: the daemon already knows 500.
  reporter_.up = false;
  stage.handle(page_result(200));
  stage.handle(page_result(500));
  reporter_.up = true;
  stage.handle(page_result(500));
  EXPECT_EQ(flags_sent(), std::vector<int>{0});
}

// What the stage remembers of a URL is forgotten once the URL has left
// the check-list, so the memory can't grow over years.
TEST_F(ResultStageTest, ForgetsUrlsThatLeftTheCheckList) {
  ListedUrls listed;
  ResultStage stage = make_stage();
  stage.follow_check_list(listed);
  listed.publish({PAGE, SOAP_ENTRY});
  stage.handle(page_result(200));
  stage.handle(soap_result("Success"));
  EXPECT_EQ(stage.remembered_urls(), 2u);

  listed.publish({SOAP_ENTRY});
  stage.handle(soap_result("Success"));
  EXPECT_EQ(stage.remembered_urls(), 1u);
  listed.publish({});
  stage.handle(page_result(200));  // a late result is still remembered
  EXPECT_EQ(stage.remembered_urls(), 1u);
}

// A step takes every result that waits, up to the batch bound, and reads
// and writes their records in one batch each; retries still go back.
TEST_F(ResultStageTest, StepTakesWhatWaitsInBatches) {
  ResultStage stage = make_stage();
  ResultQueue logq;
  const std::size_t waiting = RESULT_BATCH_MAX + 10;
  for (std::size_t i = 0; i < waiting; ++i) {
    CheckResult r = page_result(i == 0 ? ReturnCode(std::string("Timeout"))
                                       : ReturnCode(200));
    r.url += "?" + std::to_string(i);
    logq.put(std::move(r));
  }
  EXPECT_TRUE(stage.step(logq));
  // Each URL new to the stage: its record and its owed change read, then
  // its record written.
  EXPECT_EQ(store_.batches,
            (std::vector<std::size_t>{2 * (RESULT_BATCH_MAX - 1),
                                      RESULT_BATCH_MAX - 1}));
  EXPECT_EQ(drain_urlq().size(), 1u);
  EXPECT_TRUE(stage.step(logq));
  EXPECT_EQ(store_.values.size(), waiting - 1);
  EXPECT_EQ(logq.size(), 0u);
}

// A batch writes each result's lines together, in the order of the
// results: its retry line, then its evaluation's lines, as results taken
// one by one do.
TEST_F(ResultStageTest, BatchKeepsTheLinesOfEachResultTogether) {
  const std::string a = "http://a.test/page";
  const std::string b = "http://b.test/page";
  const std::string c = "http://c.test/page";
  const auto failed = [](const std::string& url, const char* word) {
    CheckResult r = page_result(std::string(word));
    r.url = url;
    return r;
  };
  ResultStage stage = make_stage();
  // Seven failures each: the next one of a and c is the last try.
  for (int i = 0; i < 7; ++i) {
    stage.handle(failed(a, "Timeout"));
    stage.handle(failed(c, "ConnectTimeout"));
  }
  drain_urlq();
  log_.clear();

  ResultQueue logq;
  logq.put(failed(a, "Timeout"));
  logq.put(failed(b, "Timeout"));
  logq.put(failed(c, "ConnectTimeout"));
  ASSERT_TRUE(stage.step(logq));
  EXPECT_THAT(
      log_,
      ElementsAreArray(std::vector<std::string>{
          "INFO Final resubmission resulted in another failure: " + a,
          "DEBUG: res[rc] is not an int: Timeout",
          "INFO Resubmitting because of site failure(res[rc]=Timeout): " + b,
          "INFO Final resubmission resulted in another failure: " + c,
          "DEBUG: res[rc] is not an int: ConnectTimeout"}));
  EXPECT_EQ(drain_urlq(), std::vector<std::string>{b});
  EXPECT_EQ(store_.batches.back(), 2u) << "both records, in one batch";
}

// An event error ends the process at the result it hit: the results after
// it in the batch write no line (nor are they counted or put back).
TEST_F(ResultStageTest, EventErrorLeavesTheRestOfTheBatchUntouched) {
  reporter_.raises = true;
  EXPECT_EXIT(
      {
        // Log lines go to the error stream here, where the death test sees
        // them (the sink runs under the log's lock: write directly).
        ScopedLogCapture to_stderr([](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fputc('\n', stderr);
        });
        ResultStage stage = make_stage();
        ResultQueue logq;
        logq.put(page_result(200));
        CheckResult later = page_result(std::string("Timeout"));
        later.url = "http://b.test/page";
        logq.put(later);
        stage.step(logq);
      },
      ::testing::ExitedWithCode(2),
      ::testing::AllOf(::testing::HasSubstr("ERROR Event error while"),
                       ::testing::Not(::testing::HasSubstr("Resubmitting"))));
}

// The metrics count what the stage reports, by kind and outcome, and each
// retry and final failure.
TEST_F(ResultStageTest, CountsChecksRetriesAndFinalFailuresForMetrics) {
  const DaemonMetrics& m = metrics_;
  const auto checks = [&m](std::size_t kind, std::string_view outcome) {
    const auto at =
        std::find(CHECK_OUTCOMES.begin(), CHECK_OUTCOMES.end(), outcome);
    return m.checks[kind][static_cast<std::size_t>(at - CHECK_OUTCOMES.begin())]
        .value();
  };
  ResultStage stage = make_stage();
  stage.handle(page_result(200));
  stage.handle(page_result(500));
  for (int i = 0; i < 8; ++i) {
    stage.handle(page_result(std::string("ConnectTimeout")));
  }
  // A SOAP call that does not answer "Success" is tried eight times too.
  for (int i = 0; i < 8; ++i) stage.handle(soap_result("Value Error"));
  for (int i = 0; i < 8; ++i) stage.handle(soap_result("Exception"));
  EXPECT_EQ(checks(0, "ok"), 1u);
  EXPECT_EQ(checks(0, "crit"), 1u);
  EXPECT_EQ(checks(0, "ConnectTimeout"), 1u);
  EXPECT_EQ(checks(1, "crit"), 1u);
  EXPECT_EQ(checks(1, "Exception"), 1u);
  EXPECT_EQ(m.retries.value(), 21u);
  EXPECT_EQ(m.final_failures.value(), 3u);
  EXPECT_EQ(m.check_duration[0].snapshot().count, 3u);
}

TEST_F(ResultStageTest, IdleTakeClosesOnlyAHeldConnection) {
  ResultStage stage = make_stage();
  ResultQueue logq;
  EXPECT_FALSE(stage.step(logq));
  EXPECT_TRUE(log_.empty());

  logq.put(page_result(200));
  EXPECT_TRUE(stage.step(logq));
  EXPECT_TRUE(reporter_.holds_connection());
  log_.clear();
  EXPECT_FALSE(stage.step(logq));
  EXPECT_THAT(log_, ElementsAreArray(std::vector<std::string>{
                        "DEBUG Closing trellum connection after timeout."}));
  EXPECT_FALSE(reporter_.holds_connection());
  log_.clear();
  EXPECT_FALSE(stage.step(logq));
  EXPECT_TRUE(log_.empty());
}

// The daemon's own take wait: a held connection survives 44 s without a
// result and is closed at 45 s.
TEST_F(ResultStageTest, SlowRealTakeWaitClosesAfter45Seconds) {
  ResultStage stage = make_stage(RESULT_TAKE_WAIT);
  ResultQueue logq;
  logq.put(page_result(200));
  ASSERT_TRUE(stage.step(logq));
  log_.clear();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stage.step(logq));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(45));
  EXPECT_LT(waited, std::chrono::seconds(50));
  EXPECT_THAT(log_, ElementsAreArray(std::vector<std::string>{
                        "DEBUG Closing trellum connection after timeout."}));
}

// Once a stop is requested, a failure that would be retried is dropped
// unreported (no worker would take the retry), while every other result is
// reported as usual and counted. The stage then finishes what waits, closes
// its connection, and tells the stop, without waiting out its take wait.
TEST_F(ResultStageTest, StopDropsRetriesAndFinishesWhatWaits) {
  Shutdown shutdown;
  ResultStage stage = make_stage(RESULT_TAKE_WAIT);
  stage.follow_shutdown(shutdown);
  ResultQueue logq;
  logq.put(page_result(200));
  ASSERT_TRUE(stage.step(logq));
  ASSERT_TRUE(reporter_.holds_connection());
  reporter_.events.clear();
  log_.clear();

  // A take wait that began before the stop and is cut short by it is no
  // idle connection: it stays held for what may still come.
  std::thread long_wait([&] { EXPECT_FALSE(stage.step(logq)); });
  std::this_thread::sleep_for(milliseconds(20));
  shutdown.request(SIGTERM);
  logq.stop_waiting();
  long_wait.join();
  EXPECT_TRUE(reporter_.holds_connection());
  EXPECT_TRUE(log_.empty());

  CheckResult failed = page_result(std::string("Timeout"));
  failed.url = "http://b.test/page";
  logq.put(failed);
  logq.put(page_result(500));
  std::thread stop(
      [&] { EXPECT_TRUE(shutdown.stop_stage(std::chrono::hours(1))); });
  stage.run(logq);
  stop.join();

  EXPECT_EQ(logq.size(), 0u);
  EXPECT_TRUE(drain_urlq().empty());
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_EQ(stored("http://b.test/page"), std::nullopt);
  EXPECT_EQ(Json::parse(stored(PAGE).value_or("{}")).value("rc", ""), "500");
  EXPECT_EQ(reporter_.events.size(), 2u) << "state change and perf event";
  EXPECT_FALSE(reporter_.holds_connection());
  const Shutdown::Tally tally = shutdown.tally();
  EXPECT_EQ(tally.dropped_retries, 1u);
  EXPECT_EQ(tally.reported, 1u);
}

// A record may wait for the next write only when Redis already holds its
// rc and nothing else of its result must reach Redis first: losing it to a
// kill then neither repeats nor hides a change.
TEST_F(ResultStageTest, OnlyRecordsThatRepeatRedisMayWait) {
  ResultStage stage = make_stage();
  const auto held_back = [this, &stage](std::vector<CheckResult> batch) {
    store_.held_back = 0;
    ResultQueue logq;
    for (CheckResult& r : batch) logq.put(std::move(r));
    EXPECT_TRUE(stage.step(logq));
    return store_.held_back;
  };
  const struct {
    const char* what;
    bool receiver_up;
    std::vector<int> rcs;
    int held_back;
  } steps[] = {
      {"first sight", true, {200}, 0},
      {"the rc Redis holds", true, {200}, 1},
      {"a state change", true, {500}, 0},
      {"a change owed: its owed key first", false, {200}, 0},
      {"the owed change reported", true, {200}, 0},
      {"steady again", true, {200}, 1},
      {"a second result of the URL in the batch", true, {200, 200}, 1},
  };
  for (const auto& step : steps) {
    reporter_.up = step.receiver_up;
    std::vector<CheckResult> batch;
    for (int rc : step.rcs) batch.push_back(page_result(rc));
    EXPECT_EQ(held_back(std::move(batch)), step.held_back) << step.what;
  }
}

// Once the stop's grace has ended, the stage handles nothing more: what
// still waits is counted, neither sent nor stored.
TEST_F(ResultStageTest, NothingIsHandledOnceTheGraceHasEnded) {
  settings_.timeout = 0;  // no grace at all
  ResultStage stage = make_stage();
  Shutdown shutdown;
  stage.follow_shutdown(shutdown);
  ResultQueue logq;
  logq.put(page_result(200));
  logq.put(page_result(std::string("Timeout")));
  shutdown.request(SIGTERM);
  std::thread stop(
      [&] { EXPECT_TRUE(shutdown.stop_stage(std::chrono::hours(1))); });
  stage.run(logq);
  stop.join();
  EXPECT_TRUE(reporter_.events.empty());
  EXPECT_TRUE(store_.values.empty());
  EXPECT_TRUE(log_.empty());
  const Shutdown::Tally tally = shutdown.tally();
  EXPECT_EQ(tally.unreported, 2u);
  EXPECT_EQ(tally.reported, 0u);
  EXPECT_EQ(tally.dropped_retries, 0u);
}

// Changes owed to the event daemon across runs of the daemon: each
// ResultStage below is a run of its own on the same Redis.
class OwedChangeTest : public ResultStageTest {
 protected:
  std::vector<int> flags_sent() {
    std::vector<int> flags;
    for (const auto& e : reporter_.events) {
      flags.push_back(static_cast<int>(e.flags()));
    }
    reporter_.events.clear();
    return flags;
  }
  std::optional<std::string> owed(const std::string& url) {
    return store_.get("corvane:owed:" + url);
  }
  static std::string owed_value(const std::string& listed_as,
                                const std::string& announced) {
    return R"({"listedas": ")" + listed_as + R"(", "announcedrc": ")" +
           announced + R"("})";
  }
  // A run that reports 200 and then, the event daemon gone, 500: it stops
  // owing that change.
  void run_that_stops_owing_a_change() {
    ResultStage run = make_stage();
    run.handle(page_result(200));
    reporter_.up = false;
    run.handle(page_result(500));
  }
  static CheckResult page_at(const std::string& url, ReturnCode rc) {
    CheckResult r = page_result(std::move(rc));
    r.url = url;
    return r;
  }
};

TEST_F(OwedChangeTest, ChangeOwedAtAStopIsReportedOnceByTheNextRun) {
  run_that_stops_owing_a_change();
  EXPECT_EQ(owed(PAGE), owed_value(PAGE, "200"));
  {
    // Started while the event daemon is still away: still owed.
    ResultStage run = make_stage();
    run.handle(page_result(500));
  }
  EXPECT_EQ(owed(PAGE), owed_value(PAGE, "200"));
  flags_sent();

  reporter_.up = true;
  ResultStage run = make_stage();
  run.handle(page_result(500));
  EXPECT_EQ(flags_sent(), (std::vector<int>{1, 0}));
  EXPECT_EQ(owed(PAGE), std::nullopt);
  run.handle(page_result(500));
  EXPECT_EQ(flags_sent(), std::vector<int>{0});
  EXPECT_EQ(Json::parse(*stored(PAGE)).at("rc"), "500");
}

// Back where the event daemon last saw it, in the same run or in the next
// one: nothing to report, and nothing stays owed.
TEST_F(OwedChangeTest, ChangeUndoneDuringTheOutageIsNoChange) {
  {
    ResultStage run = make_stage();
    run.handle(page_result(200));
    reporter_.up = false;
    run.handle(page_result(500));
    EXPECT_EQ(owed(PAGE), owed_value(PAGE, "200"));
    run.handle(page_result(200));
    EXPECT_EQ(owed(PAGE), std::nullopt);
    run.handle(page_result(500));
  }
  EXPECT_EQ(owed(PAGE), owed_value(PAGE, "200"));
  reporter_.up = true;
  flags_sent();
  ResultStage run = make_stage();
  run.handle(page_result(200));
  EXPECT_EQ(flags_sent(), std::vector<int>{0});
  EXPECT_EQ(owed(PAGE), std::nullopt);
}

// A run that starts while Redis is away can't read what is owed; it reads
// it with the URL's first result once Redis answers. A change reported in
// between makes the stored one stale: it is removed, not reported again.
TEST_F(OwedChangeTest, OwedChangeReadOnceRedisAnswers) {
  run_that_stops_owing_a_change();
  reporter_.up = true;
  flags_sent();
  {
    ResultStage run = make_stage();
    store_.down = true;
    run.handle(page_result(500));  // nothing known: first seen
    EXPECT_EQ(flags_sent(), std::vector<int>{0});
    store_.down = false;
    run.handle(page_result(500));
    EXPECT_EQ(flags_sent(), (std::vector<int>{1, 0}));
    EXPECT_EQ(owed(PAGE), std::nullopt);
  }
  {
    reporter_.up = false;
    ResultStage run = make_stage();
    run.handle(page_result(200));
  }
  EXPECT_EQ(owed(PAGE), owed_value(PAGE, "500"));
  reporter_.up = true;
  ResultStage run = make_stage();
  store_.down = true;
  run.handle(page_result(200));
  run.handle(page_result(404));
  EXPECT_EQ(flags_sent(), (std::vector<int>{0, 1, 0}));
  store_.down = false;
  run.handle(page_result(404));
  EXPECT_EQ(flags_sent(), std::vector<int>{0}) << "404 was reported";
  EXPECT_EQ(owed(PAGE), std::nullopt);
}

// An entry's owed change goes with the entry: at once when it leaves the
// list of a running daemon, and by the next run's sweep when it left while
// no daemon ran, unless another shard's daemon checks it.
TEST_F(OwedChangeTest, OwedChangesOfEntriesThatLeftTheListAreRemoved) {
  settings_.shard = Shard{0, 2};
  std::vector<std::string> mine;
  std::string theirs;
  for (int i = 0; mine.size() < 3 || theirs.empty(); ++i) {
    const std::string url = "http://s" + std::to_string(i) + ".test/";
    if (settings_.shard.owns(url)) {
      mine.push_back(url);
    } else {
      theirs = url;
    }
  }
  const std::string& stays = mine[0];
  const std::string& leaves = mine[1];
  const std::string& left = mine[2];
  ListedUrls listed;
  listed.publish({stays, leaves});
  {
    ResultStage run = make_stage();
    run.follow_check_list(listed);
    run.handle(page_at(stays, 200));
    run.handle(page_at(leaves, 200));
    reporter_.up = false;
    run.handle(page_at(stays, 500));
    run.handle(page_at(leaves, 500));
    EXPECT_EQ(owed(leaves), owed_value(leaves, "200"));
    listed.publish({stays});
    run.handle(page_at(stays, 500));
    EXPECT_EQ(owed(leaves), std::nullopt);
    EXPECT_EQ(owed(stays), owed_value(stays, "200"));
  }
  store_.set("corvane:owed:" + left, owed_value(left, "200"));
  store_.set("corvane:owed:" + theirs, owed_value(theirs, "200"));
  log_.clear();
  ResultStage run = make_stage();
  run.follow_check_list(listed);
  run.handle(page_at(stays, 500));
  EXPECT_EQ(owed(left), std::nullopt);
  EXPECT_EQ(owed(theirs), owed_value(theirs, "200"));
  EXPECT_EQ(owed(stays), owed_value(stays, "200")) << "still dropped";
  EXPECT_THAT(log_, ::testing::Contains(
                        "INFO Removed 1 owed state changes of check-list "
                        "entries that are no longer listed"));
}

// A SOAP check is listed by its entry text, not by its URL: its owed
// change names that text, stays while the text is listed, is read back and
// reported once by the next run, and goes once the text leaves the list.
TEST_F(OwedChangeTest, SoapOwedChangeGoesByItsEntryText) {
  const auto soap_failure = [this](ResultStage& run) {
    // The eighth failure in a row is reported.
    for (int i = 0; i < 8; ++i) run.handle(soap_result("Exception"));
    drain_urlq();
  };
  ListedUrls listed;
  listed.publish({SOAP_ENTRY});
  {
    ResultStage run = make_stage();
    run.follow_check_list(listed);
    run.handle(soap_result("Success"));
    reporter_.up = false;
    soap_failure(run);
    EXPECT_EQ(owed(WSDL_OP), owed_value(SOAP_ENTRY, "Success"));
    listed.publish({SOAP_ENTRY, PAGE});
    run.handle(page_result(200));
    EXPECT_EQ(owed(WSDL_OP), owed_value(SOAP_ENTRY, "Success"));
  }
  reporter_.up = true;
  flags_sent();
  ResultStage run = make_stage();
  run.follow_check_list(listed);
  soap_failure(run);
  EXPECT_EQ(flags_sent(), std::vector<int>{1});
  EXPECT_EQ(owed(WSDL_OP), std::nullopt);

  reporter_.up = false;
  run.handle(soap_result("Success"));
  EXPECT_EQ(owed(WSDL_OP), owed_value(SOAP_ENTRY, "Exception"));
  // The URL alone does not keep it.
  listed.publish({WSDL_OP, PAGE});
  run.handle(page_result(200));
  EXPECT_EQ(owed(WSDL_OP), std::nullopt);
  EXPECT_EQ(run.remembered_urls(), 1u);
}

}  // namespace
}  // namespace corvaned
