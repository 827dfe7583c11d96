#include "corvaned/lru_cache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

// The keys that `cache` still holds, out of `keys`.
std::vector<std::string> held(LruCache<int>& cache,
                              const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    if (cache.find(key) != nullptr) out.push_back(key);
  }
  return out;
}

TEST(LruCacheTest, FullCacheDropsTheEntryUsedLongestAgo) {
  LruCache<int> cache(3);
  cache.insert("a", 1);
  cache.insert("b", 2);
  cache.insert("c", 3);
  ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the oldest
  cache.insert("d", 4);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(*cache.find("a"), 1);
  EXPECT_EQ(*cache.find("c"), 3);
  EXPECT_EQ(*cache.find("d"), 4);
}

TEST(LruCacheTest, InsertingAKeyAgainReplacesItsValueAndDropsNothing) {
  LruCache<int> cache(2);
  cache.insert("a", 1);
  cache.insert("b", 2);
  EXPECT_EQ(cache.insert("a", 10), 10);
  EXPECT_EQ(cache.size(), 2u);
  cache.insert("c", 3);  // "b" was used longest ago
  EXPECT_EQ(held(cache, {"a", "b", "c"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*cache.find("a"), 10);
}

// A daemon that runs for months sees its check-list change many times.
TEST(LruCacheTest, EverChangingKeysNeverGrowItPastItsCapacity) {
  LruCache<int> cache(16);
  for (int i = 0; i < 10000; ++i) {
    cache.insert("http://host-" + std::to_string(i) + "/?wsdl", i);
    ASSERT_LE(cache.size(), 16u);
  }
  // The last sixteen are those kept.
  EXPECT_EQ(cache.find("http://host-9983/?wsdl"), nullptr);
  for (int i = 9984; i < 10000; ++i) {
    const int* value =
        cache.find("http://host-" + std::to_string(i) + "/?wsdl");
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i);
  }
}

TEST(LruCacheTest, HoldsMoveOnlyValuesAndKeepsAtLeastOne) {
  LruCache<std::unique_ptr<int>> cache(0);
  EXPECT_EQ(cache.capacity(), 1u);
  const std::unique_ptr<int>& first =
      cache.insert("a", std::make_unique<int>(1));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(cache.find("b"), nullptr);  // a miss drops nothing
  EXPECT_EQ(**cache.find("a"), 1);
  cache.insert("b", std::make_unique<int>(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("a"), nullptr);
  EXPECT_EQ(**cache.find("b"), 2);
}

}  // namespace
}  // namespace corvaned
