// Four daemons share one check-list and one redis-server, each with its own
// --shard K/4: together they check every URL exactly once.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvaned/shard.h"
#include "tests/support/certs.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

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
  ScopedTempDir dir;
  std::filesystem::copy_file(test_certs().client_cert,
                             dir.file("trellum.cert"));
  std::filesystem::copy_file(test_certs().client_key, dir.file("trellum.key"));
  std::vector<std::string> urls;
  Json list = Json::array();
  for (int i = 0; i < URLS; ++i) {
    urls.push_back(site.url("/p/" + std::to_string(i)));
    list.push_back({{"url", urls.back()}, {"tests", nullptr}});
  }
  dir.write("list.json", Json{{"urls", list}}.dump());

  std::vector<std::unique_ptr<ChildProcess>> daemons;
  for (int k = 0; k < SHARDS; ++k) {
    daemons.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{
            CORVANED_PATH, "--infile", "list.json", "--redis", redis.host(),
            "--trellumhost", listener->address(), "--cacert", test_certs().ca,
            "--threads", "4", "--delay", "300", "--shard",
            std::to_string(k) + "/" + std::to_string(SHARDS), "--grobjname",
            "AVERAGE_RESPONSE-" + std::to_string(k)},
        dir.path().string()));
  }

  // One iteration: every URL gets its record, then nothing more happens
  // until the next iteration, 300 s later.
  std::string keys;
  for (int i = 0; i < 600; ++i) {
    keys = redis.command({"DBSIZE"}).value_or("");
    if (keys == std::to_string(URLS)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(keys, std::to_string(URLS)) << daemons[0]->err();

  int per_shard[SHARDS] = {};
  for (int i = 0; i < URLS; ++i) {
    ASSERT_TRUE(redis.get("corvane:lastcheck:" + urls[i]).has_value());
    EXPECT_EQ(site.requests_for("/p/" + std::to_string(i)), 1)
        << "checked by more than one daemon: " << urls[i];
    for (int k = 0; k < SHARDS; ++k) {
      if (corvaned::Shard{static_cast<std::uint64_t>(k), SHARDS}.owns(
              urls[i])) {
        ++per_shard[k];
      }
    }
  }
  for (int k = 0; k < SHARDS; ++k) {
    EXPECT_GE(per_shard[k], URLS / SHARDS / 2) << "shard " << k;
  }
  for (auto& d : daemons) EXPECT_EQ(d->wait(0ms), std::nullopt);
}

}  // namespace
}  // namespace corvane_test
