// The site evaluation's wiring against a real redis-server and a real
// trellum-listen on the daemon's fixed ports: log lines, exact record and
// event bytes, and Redis outages. The grading and state-change table is in
// site_decision_test.cc.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trellum/event.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/log.h"
#include "corvaned/site_evaluation.h"
#include "corvaned/store.h"
#include "tests/support/certs.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"

namespace corvaned {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAreArray;

const std::string URL = "http://a.test/page";
const std::string KEY = "corvane:lastcheck:" + URL;
const std::string MESSAGE = URL + " Load time 0.123456 seconds";
const std::string DATA = MESSAGE + "|gauge=0.123456;0.0;0.0;0.0;0.0";
const std::string MARKER_OBJECT = "END-OF-CASE";

struct Event {
  int flags;
  int rc;
  std::string data;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.flags << ", " << e.rc << ", " << e.data << "}";
  }
};

CheckResult result(ReturnCode rc, double seconds = 0.123456) {
  CheckResult r;
  r.url = URL;
  r.start = make_local_time(2024, 3, 1, 12, 0, 5, 250000);
  r.end = r.start + std::chrono::microseconds(
                        static_cast<std::int64_t>(seconds * 1e6 + 0.5));
  r.rc = std::move(rc);
  return r;
}

CheckResult with_marks(CheckResult r, Marks m) {
  r.opt = std::move(m);
  return r;
}

CheckResult final_failure(std::string word) {
  CheckResult r = result(std::move(word));
  r.status = FLAG_SKIP_PERF_EVENT;
  return r;
}

class SiteEvaluationEventsTest : public ::testing::Test {
 protected:
  SiteEvaluationEventsTest() {
    settings_.redis_host = redis_.host();
    settings_.trellum_hostname = listener_->address();
    settings_.timeout = 5;
    settings_.site_hostname.set("websites-test");
    settings_.trellum_cert = corvane_test::test_certs().client_cert;
    settings_.trellum_key = corvane_test::test_certs().client_key;
    settings_.cacert = corvane_test::test_certs().ca;
    Store::Options o;
    o.host = redis_.host();
    store_ = std::make_unique<Store>(o);
    state_.key_base = "corvane:lastcheck";
    state_.store = store_.get();
    state_.reporter = &reporter_;
    state_.metrics = &metrics_;
  }

  // The events the evaluation sent since the last call: a marker event
  // sent on the same connection closes the list, so nothing is waited for.
  std::vector<Event> events_of_case() {
    if (!reporter_.holds_connection()) return {};
    reporter_.send(trellum::TrellumEvent({0, 0, "x", MARKER_OBJECT, "end"}));
    std::vector<Event> events;
    for (;;) {
      const auto e = listener_->next_event(milliseconds(10000));
      if (!e) {
        ADD_FAILURE() << "the marker event did not arrive";
        return events;
      }
      if (e->at("object") == MARKER_OBJECT) return events;
      EXPECT_EQ(e->at("hostname"), "websites-test");
      EXPECT_EQ(e->at("object"), "SITE-" + URL);
      events.push_back(Event{e->at("flags").get<int>(), e->at("rc").get<int>(),
                             e->at("data").get<std::string>()});
    }
  }

  corvane_test::RedisServer redis_;
  std::unique_ptr<corvane_test::TrellumListener> listener_ =
      corvane_test::TrellumListener::on_dedicated_address(5011);
  Settings settings_;
  std::unique_ptr<Store> store_;
  DaemonMetrics metrics_;
  TrellumReporter reporter_{settings_, metrics_};
  StageState state_;
  std::vector<std::string> log_;
  ScopedLogCapture capture_{
      [this](std::string_view line) { log_.emplace_back(line); }};
};

// What the evaluation does around the decision: the log lines, the
// connection opened even when nothing is sent, the events as received and
// the record as stored.
TEST_F(SiteEvaluationEventsTest, LogLinesEventsAndRecord) {
  const std::string bad_record_line =
      "ERROR Stored record under \"" + KEY +
      "\" is not a JSON object with \"rc\"; it counts as a different rc";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    CheckResult result;
    std::vector<Event> events;
    std::string rc;
    std::vector<std::string> log = {};
  };
  const std::vector<Case> cases = {
      {"first seen", std::nullopt, result(200), {{0, 0, DATA}}, "200"},
      {"first seen, final failure",
       std::nullopt,
       final_failure("Timeout"),
       {},
       "Timeout",
       {"DEBUG: res[rc] is not an int: Timeout"}},
      {"200 to 500",
       R"({"rc": "200"})",
       result(500),
       {{1, 2, URL + " Error occurred while loading site: 500"}, {0, 2, DATA}},
       "500"},
      {"final failure, new word",
       R"({"rc": "200"})",
       final_failure("Connection_refused"),
       {{1, 2, URL + " Error occurred while loading site: Connection_refused"}},
       "Connection_refused",
       {"DEBUG: res[rc] is not an int: Connection_refused"}},
      {"failure word that is not UTF-8",
       R"({"rc": "200"})",
       final_failure("Bad_\xff_reply"),
       {{1, 2,
         URL + " Error occurred while loading site: Bad_\xef\xbf\xbd_reply"}},
       "Bad_\xef\xbf\xbd_reply",
       {"DEBUG: res[rc] is not an int: Bad_\xff_reply"}},
      {"stored value is not JSON",
       "{rc: 200",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200",
       {bad_record_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis_.command({"FLUSHALL"});
    if (c.stored) redis_.set(KEY, *c.stored);
    state_.memory = {};
    log_.clear();
    evaluate_site_result(c.result, state_, settings_);
    EXPECT_TRUE(reporter_.holds_connection());
    EXPECT_THAT(events_of_case(), ElementsAreArray(c.events));
    EXPECT_THAT(log_, ElementsAreArray(c.log));
    const auto stored = redis_.get(KEY);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(Json::parse(*stored).at("rc"), c.rc);
  }
}

// The record text as stored, byte for byte, with the texts of the events.
TEST_F(SiteEvaluationEventsTest, RecordAndEventTexts) {
  struct Case {
    const char* name;
    CheckResult result;
    std::string key;
    std::string record;
    std::string perf_data;
  };
  CheckResult long_check = with_marks(result(200, 75.25), {"PP", ""});
  long_check.start = make_local_time(2024, 3, 1, 12, 0, 5);
  long_check.end = long_check.start + std::chrono::microseconds(75250000);
  CheckResult set_back = result(404);
  set_back.end = set_back.start - std::chrono::microseconds(3598000000);
  CheckResult wide = result(200);
  wide.url = "http://\xc3\xa9t\xc3\xa9.test/\xf0\x9f\x98\x80?q=\"x\"\x7f";
  wide.end = wide.start + std::chrono::seconds(2);
  const std::vector<Case> cases = {
      {"75.25 s, zero fraction", long_check, KEY,
       R"({"url": "http://a.test/page", "starttime": "2024-03-01T12:00:05", )"
       R"("elapsedtime": "0:01:15.250000", "rc": "200", "message": "", )"
       R"("positive": "PP", "negative": ""})",
       URL + " Load time 75.250000 seconds|gauge=75.250000;0.0;0.0;0.0;0.0"},
      {"clock set back", set_back, KEY,
       R"({"url": "http://a.test/page", )"
       R"("starttime": "2024-03-01T12:00:05.250000", )"
       R"("elapsedtime": "-1 day, 23:00:02", "rc": "404", "message": "", )"
       R"("positive": "", "negative": ""})",
       URL + " Load time 82802.000000 seconds|"
             "gauge=82802.000000;0.0;0.0;0.0;0.0"},
      {"non-ASCII, astral, quote and DEL", wide,
       "corvane:lastcheck:" + wide.url,
       R"({"url": "http://\u00e9t\u00e9.test/\ud83d\ude00?q=\"x\"\u007f", )"
       R"("starttime": "2024-03-01T12:00:05.250000", )"
       R"("elapsedtime": "0:00:02", "rc": "200", "message": "", )"
       R"("positive": "", "negative": ""})",
       wide.url + " Load time 2.000000 seconds|"
                  "gauge=2.000000;0.0;0.0;0.0;0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis_.command({"FLUSHALL"});
    state_.memory = {};
    evaluate_site_result(c.result, state_, settings_);
    EXPECT_EQ(redis_.get(c.key), c.record);
    reporter_.send(trellum::TrellumEvent({0, 0, "x", MARKER_OBJECT, "end"}));
    const auto perf = listener_->next_event(milliseconds(10000));
    ASSERT_TRUE(perf.has_value());
    EXPECT_EQ(perf->at("object"), "SITE-" + c.result.url);
    EXPECT_EQ(perf->at("data"), c.perf_data);
    const auto marker = listener_->next_event(milliseconds(10000));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->at("object"), MARKER_OBJECT);
  }
}

// Redis down: the ERROR lines name the operation and key, the state change
// is still seen against the stage's memory and reported once, and the
// first SET after Redis is back writes the current record.
TEST_F(SiteEvaluationEventsTest, RedisOutageKeepsStateChanges) {
  auto now = Store::Clock::now();
  Store::Options o;
  o.host = redis_.host();
  o.min_backoff = milliseconds(1000);
  o.now = [&now] { return now; };
  store_ = std::make_unique<Store>(o);
  state_.store = store_.get();

  evaluate_site_result(result(200), state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{{0, 0, DATA}}));
  redis_.stop();

  log_.clear();
  evaluate_site_result(result(500), state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{
                  {1, 2, URL + " Error occurred while loading site: 500"},
                  {0, 2, DATA}}));
  ASSERT_EQ(log_.size(), 1u);  // the SET falls in the back-off
  EXPECT_THAT(log_[0], ::testing::StartsWith("ERROR GET " + KEY + ": "));

  // No GET while a SET is owed: the memory is newer than Redis.
  now += milliseconds(1000);
  log_.clear();
  evaluate_site_result(result(500), state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{{0, 2, DATA}}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], ::testing::StartsWith("ERROR SET " + KEY + ": "));

  // Back with no data: the record written now is the current one, and the
  // change back to 200 is still reported.
  redis_.start();
  now += milliseconds(10000);
  log_.clear();
  evaluate_site_result(result(200), state_, settings_);
  EXPECT_THAT(events_of_case(), ElementsAreArray(std::vector<Event>{
                                    {1, 0, MESSAGE}, {0, 0, DATA}}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], ::testing::StartsWith("INFO Redis at "));
  EXPECT_EQ(Json::parse(*redis_.get(KEY)).at("rc"), "200");
}

// A Redis restarted without its data: the stage still knows the last rc it
// reported, so a change that happens then is not lost.
TEST_F(SiteEvaluationEventsTest, RecordLostByRedisStillGivesStateChange) {
  evaluate_site_result(result(200), state_, settings_);
  redis_.command({"FLUSHALL"});
  evaluate_site_result(result(500), state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{
                  {0, 0, DATA},
                  {1, 2, URL + " Error occurred while loading site: 500"},
                  {0, 2, DATA}}));
  EXPECT_EQ(Json::parse(*redis_.get(KEY)).at("rc"), "500");
}

// A batch with several results for one URL decides each against the one
// before it, as results handled one by one do, with one GET and one SET
// round trip.
TEST_F(SiteEvaluationEventsTest, BatchDecidesEachResultAgainstTheOneBefore) {
  redis_.set(KEY, R"({"rc": "200"})");
  const std::vector<CheckResult> batch = {result(500), result(500),
                                          result(200)};
  evaluate_site_results(batch, state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{
                  {1, 2, URL + " Error occurred while loading site: 500"},
                  {0, 2, DATA},
                  {0, 2, DATA},
                  {1, 0, MESSAGE},
                  {0, 0, DATA}}));
  EXPECT_EQ(Json::parse(*redis_.get(KEY)).at("rc"), "200");
  EXPECT_TRUE(log_.empty());
}

// While Redis is down a batch costs one ERROR line, and every state change
// in it is still seen against what the stage remembers.
TEST_F(SiteEvaluationEventsTest, BatchInRedisOutage) {
  evaluate_site_result(result(200), state_, settings_);
  events_of_case();
  redis_.stop();
  log_.clear();
  const std::vector<CheckResult> batch = {result(500), result(200)};
  evaluate_site_results(batch, state_, settings_);
  EXPECT_THAT(events_of_case(),
              ElementsAreArray(std::vector<Event>{
                  {1, 2, URL + " Error occurred while loading site: 500"},
                  {0, 2, DATA},
                  {1, 0, MESSAGE},
                  {0, 0, DATA}}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], ::testing::StartsWith("ERROR GET " + KEY + ": "));
}

// A reporter whose sends raise what the event client lets through when no
// socket can be made.
class FailingReporter final : public EventReporter {
 public:
  void open() override {}
  bool send(const trellum::TrellumEvent&) override {
    throw trellum::TrellumError("socket: Too many open files");
  }
  bool close() override { return false; }
  bool holds_connection() const override { return true; }
};

// An error that the event connection lets through while a site event is
// sent ends the process with status 2 after four report lines, and the
// record is not stored.
TEST_F(SiteEvaluationEventsTest, SendEventErrorEndsTheProcessWithStatus2) {
  redis_.set(KEY, R"({"rc": "200"})");
  FailingReporter failing;
  state_.reporter = &failing;
  EXPECT_EXIT(
      {
        // Log lines go to the error stream here, where the death test sees
        // them (the sink runs under the log's lock: write directly).
        ScopedLogCapture to_stderr([](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fputc('\n', stderr);
        });
        evaluate_site_result(result(500), state_, settings_);
      },
      ::testing::ExitedWithCode(2),
      "ERROR Event error while sending event flags=1 rc=2 "
      "hostname=websites-test object=SITE-http://a.test/page\n"
      "ERROR Error kind: trellum::TrellumError\n"
      "socket: Too many open files\n"
      "ERROR Raised in evaluate_site_result, sending the state-change event");
  EXPECT_EQ(redis_.get(KEY), R"({"rc": "200"})");
}

// The events of the results before the failing one went out: their records
// are stored before the process ends; the failing one's is not.
TEST_F(SiteEvaluationEventsTest, EventErrorInBatchStoresTheRecordsBeforeIt) {
  const std::string other = "http://b.test/page";
  redis_.set(KEY, R"({"rc": "200"})");
  FailingReporter failing;
  state_.reporter = &failing;
  CheckResult first = result(200);
  first.url = other;
  first.status = FLAG_SKIP_PERF_EVENT;  // nothing to send: no failure
  const std::vector<CheckResult> batch = {first, result(500)};
  EXPECT_EXIT(evaluate_site_results(batch, state_, settings_),
              ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(Json::parse(*redis_.get("corvane:lastcheck:" + other)).at("rc"),
            "200");
  EXPECT_EQ(redis_.get(KEY), R"({"rc": "200"})");
}

}  // namespace
}  // namespace corvaned
