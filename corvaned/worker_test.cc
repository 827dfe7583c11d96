#include "corvaned/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/page_check.h"
#include "corvaned/result_rules.h"

namespace corvaned {
namespace {

JsonRef json_ref(const char* text) {
  return std::make_shared<const Json>(Json::parse(text));
}

class WorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// URLs with a scheme that the page check refuses fail at once, without any
// network, and tell the page check's result from the SOAP check's.
TEST_F(WorkerTest, DispatchesOnSoapMarkerWithItsBlank) {
  const struct {
    const char* url;
    bool soap;
  } cases[] = {
      {"SOAPCall http://127.0.0.1:1/service?wsdl getStatus", true},
      {"x SOAPCall http://127.0.0.1:1/service?wsdl getStatus", true},
      {"nosuch://h/SOAPCall", false},
      {"nosuch://h/SOAPCall\tx", false},
      {"nosuch://h/soapcall x", false},
  };
  const JsonRef tests = json_ref(R"({"positive":["("]})");
  Settings settings;
  SoapClientCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_soap_request(c.url), c.soap);
    const CheckResult result =
        run_check({make_entry(c.url, tests)}, cache, settings);
    if (c.soap) {
      // The SOAP check never sees the tests; its rc is one of its own words.
      EXPECT_EQ(result.soap_entry, c.url);
      EXPECT_EQ(result.tests, nullptr);
      EXPECT_EQ(result.opt, std::nullopt);
      EXPECT_THAT(std::get<std::string>(result.rc),
                  ::testing::AnyOf("Success", "Value Error", "Exception"));
    } else {
      EXPECT_FALSE(result.is_soap());
      EXPECT_EQ(result.url, c.url);
      EXPECT_EQ(result.tests, tests);
      // The bad pattern ran on the failed walk's empty text.
      EXPECT_THAT(std::get<std::string>(result.rc),
                  ::testing::StartsWith("InvalidPattern_"));
    }
  }
}

TEST_F(WorkerTest, ResubmissionYieldsResultWithoutEntry) {
  Settings settings;
  SoapClientCache cache;
  const EntryRef item =
      make_entry("nosuch://h/", json_ref("{}"), json_ref("301"));
  const CheckResult full = run_check({item}, cache, settings);
  const CheckResult resubmitted =
      run_check(resubmission_of(full), cache, settings);
  EXPECT_EQ(full.item, item);
  EXPECT_EQ(resubmitted.item->returncode, nullptr);
  EXPECT_EQ(resubmitted.rc, ReturnCode(std::string("UnsupportedProtocol")));
}

TEST_F(WorkerTest, OneWorkerKeepsTheQueueOrder) {
  // A listener that never answers makes the first check the slowest by
  // far; one worker must still hand back the results in queue order.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);

  // The worker outlives the test: what it uses is never destroyed (a
  // condition variable can't be destroyed while the worker waits on it).
  static Settings& settings = *new Settings;
  static WorkQueue& urlq = *new WorkQueue;
  static ResultQueue& logq = *new ResultQueue;
  static DaemonMetrics& metrics = *new DaemonMetrics;
  settings.timeout = 1;
  start_workers(1, settings, urlq, logq, metrics);

  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/slow",
      "nosuch://h/1",
      "SOAPCall http://127.0.0.1:1/service?wsdl op",
      "nosuch://h/2",
  };
  std::vector<InFlightToken> tokens;
  for (const std::string& url : urls) {
    tokens.push_back(std::make_shared<const CheckInFlight>());
    urlq.put({make_entry(url), tokens.back()});
  }
  std::vector<std::string> got;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    std::optional<CheckResult> result = logq.take_for(std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << "no result for " << urls[i];
    // A SOAP result names its service, not the entry it came from.
    got.push_back(result->is_soap() ? result->soap_entry : result->url);
    // The entry's check goes on until its result is handled: the result
    // holds the request's token.
    EXPECT_EQ(result->in_flight, tokens[i]) << urls[i];
  }
  close(silent);
  EXPECT_EQ(got, urls);
  // Every check ended, and its worker says so.
  EXPECT_EQ(metrics.running_checks.ages(steady_seconds_now()).running, 0u);
  // Named for top -H and perf.
  std::vector<std::string> names;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_THAT(names, ::testing::Contains("check 1"));
}

}  // namespace
}  // namespace corvaned
