// The whole daemon killed while its result stage works through a batch of
// state changes: a real site, redis-server and trellum-listen on loopback.
#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using Json = nlohmann::json;

constexpr std::size_t URLS = 200;
// Events the receiver prints before it hangs: the first result's two, then
// about thirty results into the batch that holds the rest.
constexpr long RECEIVED = 61;

// Every change that reached the event daemon before the kill has its record
// in Redis, but for the result in flight: a restart with the same Redis
// reports at most that one change again.
TEST(StageKillTest, ChangesThatReachedTheEventDaemonAreStored) {
  TestSite site;
  site.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>hello</html>", "text/html");
  });
  site.start();
  RedisServer redis;
  TrellumListener::Options lo;
  lo.stall_after = RECEIVED;
  const auto listener = TrellumListener::on_dedicated_address(5011, lo);
  DaemonWorkspace workspace(redis, listener->address());
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < URLS; ++i) {
    urls.push_back(site.url("/page?i=" + std::to_string(i)));
    redis.set(workspace.record_key(urls.back()), R"({"rc": "200"})");
  }
  workspace.write_list(check_list(urls));

  // While the receiver answers no handshake, the stage waits with its first
  // result and the others pile up: it then takes them as one batch.
  listener->process().signal(SIGSTOP);
  ChildProcess& daemon =
      workspace.start({"--delay", "60", "--timeout", "10", "--threads", "8"});
  const bool all_checked =
      wait_until([&] { return site.requests().size() >= URLS; }, 30s);
  listener->process().signal(SIGCONT);
  ASSERT_TRUE(all_checked) << daemon.err();

  // Once it has printed RECEIVED events the receiver hangs: the stage's next
  // send waits in a new handshake, within the batch, for up to --timeout.
  ASSERT_TRUE(listener->wait_for_err_line("stalled after", 30s))
      << daemon.err();
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());

  std::vector<std::string> changed;
  for (const Json& event : listener->events_until(RECEIVED, 10s)) {
    if (event.at("flags") == 1) {
      changed.push_back(event.at("object").get<std::string>().substr(5));
    }
  }
  ASSERT_GE(changed.size(), 20u) << "too few changes to show anything";
  std::vector<std::string> unstored;
  for (const std::string& url : changed) {
    const std::optional<Json> record = workspace.record(url);
    if (!record || record->at("rc") != "500") unstored.push_back(url);
  }
  if (unstored.size() <= 1) unstored.clear();
  EXPECT_THAT(unstored, IsEmpty())
      << "reported, but the record still holds the old rc";
}

}  // namespace
}  // namespace corvane_test
