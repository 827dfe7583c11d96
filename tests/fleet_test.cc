// Four daemons share one check-list and one redis-server, each with its own
// --shard K/4: together they check every URL exactly once.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvaned/shard.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Ownership is proved from two sides: the stored records show that no URL was left out, and the
// site's own request counts show that none was fetched twice. The shard arithmetic is then run
// again in the test itself to see how evenly the URLs spread.
TEST(FleetTest, FourShardsCheckEveryUrlOnce) {
  constexpr int URLS = 2000;
  constexpr int SHARDS = 4;
  TestSite site;
  site.server().Get(R"(/p/\d+)", [](const auto&, auto& res) {
    res.set_content("<html>hello</html>", "text/html");
  });
  site.start();
  RedisServer redis;
  auto listener = TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace(redis, listener->address());
  std::vector<std::string> urls;
  for (int i = 0; i < URLS; ++i) {
    urls.push_back(site.url("/p/" + std::to_string(i)));
  }
  workspace.write_list(check_list(urls));

  std::vector<ChildProcess*> daemons;
  for (int k = 0; k < SHARDS; ++k) {
    // The 300 s delay outlasts the 60 s wait below, so a second iteration cannot add to the
    // request counts.
    daemons.push_back(&workspace.start(
        {"--threads", "4", "--delay", "300", "--shard",
         std::to_string(k) + "/" + std::to_string(SHARDS), "--grobjname",
         "AVERAGE_RESPONSE-" + std::to_string(k)}));
  }

  // One iteration: every URL gets its record, then nothing more happens
  // until the next iteration, 300 s later.
  std::string keys;
  ASSERT_TRUE(wait_until(
      [&] {
        // DBSIZE counts every key in the server, so one key beyond the 2000 records would keep
        // this from matching. A missing reply becomes "" and is polled again.
        keys = redis.command({"DBSIZE"}).value_or("");
        return keys == std::to_string(URLS);
      },
      60s))
      << keys << " records; " << daemons[0]->err();

  int per_shard[SHARDS] = {};
  for (int i = 0; i < URLS; ++i) {
    ASSERT_TRUE(workspace.record(urls[i]).has_value()) << urls[i];
    // Two daemons checking one URL would still leave a single record, so only the site's count
    // reveals the overlap.
    EXPECT_EQ(site.requests_for("/p/" + std::to_string(i)), 1)
        << "checked by more than one daemon: " << urls[i];
    for (int k = 0; k < SHARDS; ++k) {
      if (corvaned::Shard{static_cast<std::uint64_t>(k), SHARDS}.owns(
              urls[i])) {
        ++per_shard[k];
      }
    }
  }
  // The floor is half an even share: 2000 / 4 / 2 = 250 URLs.
  for (int k = 0; k < SHARDS; ++k) {
    EXPECT_GE(per_shard[k], URLS / SHARDS / 2) << "shard " << k;
  }
  // A zero wait only polls: nullopt means the daemon is still running after its iteration.
  for (ChildProcess* d : daemons) EXPECT_EQ(d->wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace corvane_test
