// The whole daemon against a real site, redis-server and trellum-listen on
// loopback: Redis goes away and comes back while the daemon runs.
#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/canned_server.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class DaemonOutageTest : public ::testing::Test {
 protected:
  DaemonOutageTest() {
    workspace_.write_list(
        Json{{"urls",
              {{{"url", site_.url()}, {"tests", {{"positive", {"hello"}}}}}}}}
            .dump());
  }

  // The next event about the site, skipping the global ones.
  std::optional<Json> next_site_event() {
    for (;;) {
      auto e = listener_->next_event(30s);
      if (!e || e->at("object") != "SITE-" + site_.url()) {
        if (!e) return std::nullopt;
        continue;
      }
      return e;
    }
  }

  std::string stored_rc() {
    const auto record = workspace_.record(site_.url());
    return record ? record->at("rc").get<std::string>() : "";
  }

  // The daemon stores a record only after it has sent the result's events,
  // so a test that has just seen an event waits (bounded) for the SET.
  std::string wait_for_stored_rc(const std::string& expected) {
    std::string rc;
    wait_until([&] { return (rc = stored_rc()) == expected; }, 30s);
    return rc;
  }

  StatusSite site_;
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace_{redis_, listener_->address()};
};

// No crash and no stall: the outage shows as ERROR lines, the state change
// during it is still reported, and the record is current once Redis is
// back, although the restarted Redis lost every record.
TEST_F(DaemonOutageTest, SlowRedisRestartedWhileRunning) {
  ChildProcess& daemon = workspace_.start({"--delay", "5", "--timeout", "2"});

  auto first = next_site_event();
  ASSERT_TRUE(first.has_value()) << daemon.err();
  EXPECT_EQ(first->at("flags"), 0);
  EXPECT_EQ(first->at("rc"), 0);
  EXPECT_EQ(wait_for_stored_rc("200"), "200");

  redis_.stop();
  site_.answer(500);
  auto change = next_site_event();
  ASSERT_TRUE(change.has_value()) << daemon.err();
  EXPECT_EQ(change->at("flags"), 1);
  EXPECT_EQ(change->at("rc"), 2);
  EXPECT_EQ(change->at("data"),
            site_.url() + " Error occurred while loading site: 500");
  auto perf = next_site_event();
  ASSERT_TRUE(perf.has_value());
  EXPECT_EQ(perf->at("flags"), 0);
  EXPECT_EQ(perf->at("rc"), 2);
  const auto error =
      daemon.wait_for_line("ERROR GET corvane:lastcheck:" + site_.url(), 30s);
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr(redis_.host() + ":6379"));

  redis_.start();
  site_.answer(200);
  change = next_site_event();
  ASSERT_TRUE(change.has_value()) << daemon.err();
  EXPECT_EQ(change->at("flags"), 1);
  EXPECT_EQ(change->at("rc"), 0);
  ASSERT_TRUE(daemon.wait_for_line("INFO Redis at " + redis_.host(), 30s));
  EXPECT_EQ(wait_for_stored_rc("200"), "200");
  EXPECT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";
}

// A server that answers with something that is not HTTP: every attempt
// fails with InvalidResponse, and the eighth is reported and stored so.
TEST_F(DaemonOutageTest, GarbageAnswerIsReportedAsInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  const std::string url = garbage.url("/page");
  workspace_.write_list(check_list({url}));
  ChildProcess& daemon = workspace_.start({"--delay", "5", "--timeout", "2"});
  const auto first = daemon.wait_for_line("INFO Resubmitting", 30s);
  ASSERT_TRUE(first.has_value()) << daemon.err();
  EXPECT_THAT(*first, HasSubstr("(res[rc]=InvalidResponse"));
  ASSERT_TRUE(
      daemon.wait_for_line("INFO Final resubmission resulted in another "
                           "failure: " +
                               url,
                           30s));
  std::optional<Json> record;
  ASSERT_TRUE(wait_until(
      [&] { return (record = workspace_.record(url)).has_value(); }, 30s))
      << "no record for " << url;
  EXPECT_THAT(record->at("rc").get<std::string>(),
              ::testing::StartsWith("InvalidResponse"));
}

}  // namespace
}  // namespace corvane_test
