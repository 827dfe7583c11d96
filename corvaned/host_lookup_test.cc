#include "corvaned/host_lookup.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the caller gets for what the resolver does in time, and when the
// resolver is asked at all: a numeric address needs no lookup.
TEST(ResolveWithinTest, AnswerInTimeIsPassedOn) {
  const struct {
    const char* host;
    Resolver resolve;
    std::optional<std::string> address;
    std::string failure;
    int calls;
  } cases[] = {
      {"redis.test",
       [](const std::string&) {
         return ResolvedHost{"192.0.2.7", ""};
       },
       "192.0.2.7", "", 1},
      {"redis.test",
       [](const std::string&) {
         return ResolvedHost{std::nullopt, "Name or service not known"};
       },
       std::nullopt, "Name or service not known", 1},
      {"redis.test",
       [](const std::string&) -> ResolvedHost {
         throw std::runtime_error("resolver broke");
       },
       std::nullopt, "resolver broke", 1},
      {"127.0.0.5", nullptr, "127.0.0.5", "", 0},
      {"::1", nullptr, "::1", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto calls = std::make_shared<std::atomic<int>>(0);
    const Resolver counted = [calls, inner = c.resolve](const std::string& h) {
      ++*calls;
      return inner(h);
    };
    const ResolvedHost got = resolve_within(c.host, 10s, counted);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(calls->load(), c.calls);
  }
}

// A resolver that never answers holds the caller only for the bound; the
// lookup's thread, released later, ends by itself and lets go of what the
// resolver owned.
TEST(ResolveWithinTest, LookupThatNeverAnswersIsAbandonedAtTheBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto freed = std::make_shared<std::promise<void>>();
  std::future<void> all_freed = freed->get_future();
  Resolver resolve;
  {
    // Owned by the lookup alone once `resolve` is gone: its deleter tells
    // that the last copy has been destroyed.
    std::shared_ptr<int> token(new int(0), [freed](const int* p) {
      delete p;
      freed->set_value();
    });
    resolve = [released, token](const std::string&) {
      released.wait();
      return ResolvedHost{"192.0.2.7", ""};
    };
  }

  const auto start = Clock::now();
  const ResolvedHost got = resolve_within("silent.test", 200ms, resolve);
  // Returned at all: without the bound it would wait until the release.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(got.address, std::nullopt);
  EXPECT_EQ(got.failure, "time-out resolving silent.test");

  resolve = nullptr;
  EXPECT_EQ(all_freed.wait_for(0ms), std::future_status::timeout)
      << "the abandoned lookup let go of its resolver before it ended";
  release.set_value();
  EXPECT_EQ(all_freed.wait_for(10s), std::future_status::ready);
}

// The system resolver, on names that never leave the machine.
TEST(ResolveWithSystemTest, LoopbackNamesAndNumbers) {
  EXPECT_EQ(resolve_with_system("localhost").address, "127.0.0.1");
  EXPECT_EQ(resolve_with_system("127.0.0.3").address, "127.0.0.3");
  // No IPv4 address: the IPv6 one, as the Redis client library takes it.
  EXPECT_EQ(resolve_with_system("::1").address, "::1");
}

}  // namespace
}  // namespace corvaned
