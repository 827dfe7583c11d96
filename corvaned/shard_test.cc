#include "corvaned/shard.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

// The published FNV-1a test vectors: a fleet's daemons must agree with any
// other implementation of the hash.
TEST(ShardTest, FnvOneA64KnownVectors) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a_64("\xff"), 0xaf64724c8602eb6eULL);
}

TEST(ShardTest, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shard;
  };
  const std::vector<Case> cases = {
      {"0/1", std::pair{0u, 1u}}, {"3/4", std::pair{3u, 4u}},
      {"0-4", std::pair{0u, 4u}}, {" 1 / 2 ", std::pair{1u, 2u}},
      {"3/2", std::nullopt},      {"2/2", std::nullopt},
      {"0/0", std::nullopt},      {"x", std::nullopt},
      {"", std::nullopt},         {"1/", std::nullopt},
      {"/4", std::nullopt},       {"-1/4", std::nullopt},
      {"1.5/4", std::nullopt},    {"1/4/5", std::nullopt},
      {"0x1/4", std::nullopt},    {"1/99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto shard = parse_shard(c.text);
    ASSERT_EQ(shard.has_value(), c.shard.has_value()) << c.text;
    if (!shard) continue;
    EXPECT_EQ(shard->index, c.shard->first) << c.text;
    EXPECT_EQ(shard->count, c.shard->second) << c.text;
  }
}

// Every url belongs to exactly one shard of a fleet, and a few thousand
// urls spread evenly enough that no shard gets less than half its share.
TEST(ShardTest, EveryUrlHasExactlyOneShard) {
  constexpr std::uint64_t N = 4;
  std::map<std::uint64_t, int> per_shard;
  for (int i = 0; i < 4000; ++i) {
    const std::string url = "http://127.0.0.1:8080/page/" + std::to_string(i);
    int owners = 0;
    for (std::uint64_t k = 0; k < N; ++k) {
      if (Shard{k, N}.owns(url)) {
        ++owners;
        ++per_shard[k];
      }
    }
    EXPECT_EQ(owners, 1) << url;
  }
  for (const auto& [k, n] : per_shard) EXPECT_GE(n, 4000 / 4 / 2) << k;
  EXPECT_TRUE(Shard{}.owns("anything"));
}

}  // namespace
}  // namespace corvaned
