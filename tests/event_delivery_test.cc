// The whole daemon sending to an event daemon that lags behind: however the
// daemon ends, every event that it wrote reaches the receiver. An event lost
// after its record was stored would be a change never reported.
#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct EndCase {
  const char* name;
  int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EventDeliveryTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EventDeliveryTest, EveryEventWrittenArrivesWhenTheDaemonEnds) {
  // A first check of each site sends one event. At one packet each 40 ms
  // the receiver needs 4 s for them all, so many still wait in the sockets
  // between the two when the daemon ends.
  constexpr int SITES = 100;
  StatusSite site;
  RedisServer redis;
  auto listener = TrellumListener::on_dedicated_address(
      5011, TrellumListenerOptions{.read_pause = 40ms});
  DaemonWorkspace workspace(redis, listener->address());
  std::vector<std::string> urls;
  for (int n = 0; n < SITES; ++n)
    urls.push_back(site.url("p" + std::to_string(n)));
  workspace.write_list(check_list(urls));
  ChildProcess& daemon =
      workspace.start({"--delay", "60", "--threads", "8", "--timeout", "5"});

  // A record is stored only after its event was written.
  ASSERT_TRUE(wait_until(
      [&] { return redis.command({"DBSIZE"}) == std::to_string(SITES); }, 30s))
      << daemon.err();
  daemon.signal(GetParam().signal);
  ASSERT_TRUE(daemon.wait(40s).has_value());

  const std::optional<std::string> ending =
      listener->wait_for_err_line(" after ", 30s);
  ASSERT_TRUE(ending.has_value()) << listener->err();
  EXPECT_THAT(*ending,
              HasSubstr(": closed after " + std::to_string(SITES) + " events"));
  std::set<std::string> objects;
  for (const auto& event : listener->events_until(SITES, 10s)) {
    objects.insert(event.at("object").get<std::string>());
  }
  std::vector<std::string> missing;
  for (const std::string& url : urls) {
    if (!objects.contains("SITE-" + url)) missing.push_back(url);
  }
  EXPECT_THAT(missing, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EventDeliveryTest,
    ::testing::Values(EndCase{"Killed", SIGKILL}, EndCase{"Stopped", SIGTERM}),
    [](const ::testing::TestParamInfo<EndCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace corvane_test
