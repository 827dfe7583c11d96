// SOAP checks through the pieces that carry them, all real and on loopback:
// a check worker, the result stage with its redis-server and trellum-listen,
// and the spyne SOAP service; and then the whole daemon reading a SOAP entry
// from its check-list.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvaned/daemon.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/log.h"
#include "corvaned/records.h"
#include "corvaned/result_stage.h"
#include "corvaned/settings.h"
#include "corvaned/worker.h"
#include "tests/support/certs.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/soap_service.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using corvaned::CheckRequest;
using corvaned::DaemonMetrics;
using corvaned::GlobalStats;
using corvaned::Json;
using corvaned::ResultQueue;
using corvaned::ResultStage;
using corvaned::Settings;
using corvaned::stage_store_options;
using corvaned::Store;
using corvaned::TrellumReporter;
using corvaned::WorkQueue;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;

// The check workers of this test process. Worker threads run for ever, so
// what they use is never destroyed.
struct Workers {
  Settings settings;
  WorkQueue urlq;
  ResultQueue logq;
  DaemonMetrics metrics;
};

Workers& workers() {
  static Workers& w = []() -> Workers& {
    auto* made = new Workers;
    made->settings.timeout = 10;
    corvaned::start_workers(1, made->settings, made->urlq, made->logq,
                            made->metrics);
    return *made;
  }();
  return w;
}

// What the stage did with one entry until it reported it.
struct Flow {
  int results = 0;  // results the stage took
  std::vector<CheckRequest> resubmissions;
  std::int64_t reported = 0;  // results counted in the totals
};

class SoapFlowTest : public ::testing::Test {
 protected:
  SoapFlowTest() {
    settings_.redis_host = redis_.host();
    settings_.trellum_hostname = listener_->address();
    settings_.timeout = 5;
    settings_.cacert = test_certs().ca;
    settings_.trellum_cert = test_certs().client_cert;
    settings_.trellum_key = test_certs().client_key;
    store_ = std::make_unique<Store>(stage_store_options(settings_, metrics_));
    reporter_ = std::make_unique<TrellumReporter>(settings_, metrics_);
    stage_ = std::make_unique<ResultStage>(
        settings_, stage_urlq_, stats_, *store_, *reporter_, metrics_, 100ms);
  }

  // Puts `entry` on the workers' queue as the main loop would and drives
  // the stage until it reports a result, handing every resubmission the
  // stage makes to the workers. Gives up after a minute.
  Flow run(const std::string& entry) {
    workers().urlq.put(
        {corvaned::make_entry(entry, std::make_shared<const Json>())});
    Flow flow;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (flow.reported == 0 && std::chrono::steady_clock::now() < deadline) {
      if (stage_->step(workers().logq)) ++flow.results;
      while (auto again = stage_urlq_.take_for(0ms)) {
        flow.resubmissions.push_back(*again);
        workers().urlq.put(std::move(*again));
      }
      flow.reported += stats_.take_and_reset().resp_count;
    }
    return flow;
  }

  std::vector<std::string> info_lines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    std::vector<std::string> info;
    for (const std::string& line : log_) {
      if (line.starts_with("INFO ")) info.push_back(line);
    }
    log_.clear();
    return info;
  }

  SoapService service_;
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  Settings settings_;
  WorkQueue stage_urlq_;
  GlobalStats stats_;
  DaemonMetrics metrics_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<TrellumReporter> reporter_;
  std::unique_ptr<ResultStage> stage_;
  // The worker writes here too.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  corvaned::ScopedLogCapture capture_{[this](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.emplace_back(line);
  }};
};

struct ExpectedEvent {
  int flags;
  int rc;
  std::string data_start;
};

// Each entry runs until the stage reports it. A failing one goes back to
// the SOAP check seven times as its own entry text, is reported after its
// eighth attempt without a perf event, and leaves its record under the WSDL
// address and operation. The rows run in this order on one stage and one
// event connection, so each row's first event also shows that the row
// before sent nothing more.
TEST_F(SoapFlowTest, FailuresAreRetriedAsSoapCallsThenReportedWithRecord) {
  const std::string doc = service_.doc_wsdl();
  const std::string gone = "http://127.0.0.1:1/gone?wsdl";
  const std::string doc_add = doc + " add";
  struct Case {
    std::string wsdl;
    std::string operation;
    std::string arguments;
    // The rc of a record stored before the check; none: leave what is there.
    std::optional<std::string> before;
    std::string rc;
    // The attempts that reach the service, and those that can't build a
    // client on the way there.
    std::size_t calls;
    std::size_t unbuilt;
    std::vector<ExpectedEvent> events;
  };
  auto crit_change = [](const std::string& url, const std::string& rc) {
    return ExpectedEvent{1, 2,
                         url + " Error occurred while loading site: " + rc};
  };
  const std::vector<Case> cases = {
      {doc,
       "crash",
       "",
       "Success",
       "Exception",
       8,
       0,
       {crit_change(doc + " crash", "Exception")}},
      {doc,
       "reject",
       "no",
       "Success",
       "Value Error",
       8,
       0,
       {crit_change(doc + " reject", "Value Error")}},
      {gone,
       "echo",
       "hi",
       "Success",
       "Exception",
       0,
       8,
       {crit_change(gone + " echo", "Exception")}},
      // Refused before it is sent; and a first result has nothing to
      // change from, so nothing at all is sent.
      {doc, "add", "x,1", std::nullopt, "Value Error", 0, 0, {}},
      // Answers after the row above: the change back, then the perf event.
      {doc,
       "add",
       "2,3",
       std::nullopt,
       "Success",
       1,
       0,
       {{1, 0, doc_add + " Load time "}, {0, 0, doc_add + " Load time "}}},
  };
  for (const Case& c : cases) {
    const std::string entry =
        "SOAPCall " + c.wsdl + " " + c.operation + " " + c.arguments;
    const std::string url = c.wsdl + " " + c.operation;
    SCOPED_TRACE(entry);
    if (c.before) redis_.set(record_key(url), Json{{"rc", *c.before}}.dump());
    const std::size_t calls_before = service_.doc_calls(c.operation);
    info_lines();

    const Flow flow = run(entry);
    ASSERT_EQ(flow.reported, 1);
    const bool failed = c.rc != "Success";
    EXPECT_EQ(flow.results, failed ? 8 : 1);
    EXPECT_EQ(service_.doc_calls(c.operation) - calls_before, c.calls);
    ASSERT_EQ(flow.resubmissions.size(), failed ? 7u : 0u);
    for (const CheckRequest& again : flow.resubmissions) {
      EXPECT_EQ(again.url(), entry);
      EXPECT_EQ(again.entry->returncode, nullptr);
      EXPECT_EQ(again.tests(), nullptr);
    }

    std::vector<Matcher<std::string>> info;
    const Matcher<std::string> unbuilt =
        StartsWith("INFO No SOAP client for " + c.wsdl + ": ");
    if (failed) {
      if (c.unbuilt) info.push_back(unbuilt);
      info.push_back("INFO Resubmitting because of site failure(res[rc]=" +
                     c.rc + "): " + url);
      for (std::size_t i = 1; i < c.unbuilt; ++i) info.push_back(unbuilt);
      info.push_back("INFO Final resubmission resulted in another failure: " +
                     url);
    }
    EXPECT_THAT(info_lines(), ElementsAreArray(info));

    for (const ExpectedEvent& expected : c.events) {
      const auto event = listener_->next_event(30s);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->at("object"), "SITE-" + url);
      EXPECT_EQ(event->at("flags"), expected.flags);
      EXPECT_EQ(event->at("rc"), expected.rc);
      EXPECT_THAT(event->at("data").get<std::string>(),
                  StartsWith(expected.data_start));
    }

    const std::optional<Json> record = stored_record(redis_, url);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("url"), url);
    EXPECT_EQ(record->at("rc"), c.rc);
    EXPECT_EQ(record->at("message"), "");
    EXPECT_EQ(record->at("positive"), "");
    EXPECT_EQ(record->at("negative"), "");
  }
}

// The whole daemon with SOAP entries in its check-list: one that answers
// from the first check on, and one whose description can't be fetched at
// first. The second is reported as an Exception once its retries are spent,
// and the next check builds its client and reports the change.
TEST(SoapDaemonTest, SlowUnreachableWsdlIsRetriedAtTheNextCheck) {
  SoapService service;
  RedisServer redis;
  const auto listener = TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace(redis, listener->address());
  const std::string add_url = service.doc_wsdl() + " add";
  const std::string late_url = service.canned_url("late-wsdl") + " echo";
  workspace.write_list(
      Json{{"urls",
            {{{"url", "SOAPCall " + add_url + " 2,3"}, {"tests", nullptr}},
             {{"url", "SOAPCall " + late_url + " hi"}, {"tests", nullptr}}}}}
          .dump());
  service.can("late-wsdl", "get", 503, "busy", 0, "text/plain");

  ChildProcess& daemon = workspace.start({"--delay", "5", "--timeout", "5"});

  // The next event about `url`, skipping the others.
  auto next_event_of = [&](const std::string& url) -> std::optional<Json> {
    for (;;) {
      auto event = listener->next_event(30s);
      if (!event || event->at("object") == "SITE-" + url) return event;
    }
  };
  auto stored_rc = [&](const std::string& url) {
    const auto record = workspace.record(url);
    return record ? record->at("rc").get<std::string>() : "";
  };

  // One worker takes the entries in list order, and the stage stores a
  // record after sending its events: once the add entry of the next check
  // is reported, the late entry's record of this check is stored.
  const auto add_perf = next_event_of(add_url);
  ASSERT_TRUE(add_perf.has_value()) << daemon.err();
  EXPECT_EQ(add_perf->at("flags"), 0);
  EXPECT_EQ(add_perf->at("rc"), 0);
  ASSERT_TRUE(daemon.wait_for_line(
      "INFO Final resubmission resulted in another failure: " + late_url, 30s))
      << daemon.err();
  ASSERT_TRUE(next_event_of(add_url).has_value()) << daemon.err();
  EXPECT_EQ(stored_rc(late_url), "Exception");
  EXPECT_EQ(stored_rc(add_url), "Success");

  service.can("late-wsdl", "get", 200, ECHO_WSDL);
  const auto built = daemon.wait_for_line("DEBUG: Built SOAP cache item", 30s);
  ASSERT_TRUE(built.has_value()) << daemon.err();
  const auto change = next_event_of(late_url);
  ASSERT_TRUE(change.has_value()) << daemon.err();
  EXPECT_EQ(change->at("flags"), 1);
  EXPECT_EQ(change->at("rc"), 0);
  EXPECT_THAT(change->at("data").get<std::string>(),
              StartsWith(late_url + " Load time "));
  const auto perf = next_event_of(late_url);
  ASSERT_TRUE(perf.has_value());
  EXPECT_EQ(perf->at("flags"), 0);
  EXPECT_EQ(perf->at("rc"), 0);
  ASSERT_TRUE(next_event_of(add_url).has_value()) << daemon.err();
  EXPECT_EQ(stored_rc(late_url), "Success");
  EXPECT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";
}

}  // namespace
}  // namespace corvane_test
