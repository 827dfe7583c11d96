#include "trellum/name_lookup.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "trellum/test_peers.h"

namespace trellum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lookups that answer: what the resolver says is what the caller gets, and
// a deadline the clock can't count still waits for the answer.
TEST(LookupUntilTest, AnswerInTimeIsPassedOn) {
  const struct {
    const char* name;
    Resolver resolve;
    Deadline deadline;
    std::optional<std::string> address;
    std::string failure;
  } cases[] = {
      {"address", [](const std::string&) { return "192.0.2.7"; },
       Clock::now() + 10s, "192.0.2.7", ""},
      {"none", [](const std::string&) { return std::nullopt; },
       Clock::now() + 10s, std::nullopt, "no IPv4 address"},
      {"throws",
       [](const std::string&) -> std::optional<std::string> {
         throw std::runtime_error("resolver broke");
       },
       Clock::now() + 10s, std::nullopt, "no IPv4 address"},
      {"no bound", [](const std::string&) { return "192.0.2.8"; },
       Deadline::max(), "192.0.2.8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Lookup got = lookup_until("events.test", c.deadline, c.resolve);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.failure, c.failure);
  }
}

// A resolver that never answers holds the caller only until its deadline;
// the lookup's thread, released later, ends by itself and lets go of what
// the resolver owned.
TEST(LookupUntilTest, LookupThatNeverAnswersIsAbandonedAtTheDeadline) {
  TestResolver resolver;
  resolver.hold();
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
    resolve = [inner = resolver.function(), token](const std::string& host) {
      return inner(host);
    };
  }

  const auto start = Clock::now();
  const Lookup got = lookup_until("silent.test", start + 200ms, resolve);
  // Returned at all: without the bound it would wait until release().
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(got.address, std::nullopt);
  EXPECT_EQ(got.failure, "time-out resolving silent.test");
  EXPECT_EQ(resolver.calls(), 1);

  resolve = nullptr;
  EXPECT_EQ(all_freed.wait_for(0ms), std::future_status::timeout)
      << "the abandoned lookup let go of its resolver before it ended";
  resolver.release();
  EXPECT_EQ(all_freed.wait_for(10s), std::future_status::ready);
}

TEST(FirstIpv4AddressTest, LoopbackNamesAndLiterals) {
  EXPECT_EQ(first_ipv4_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(first_ipv4_address("localhost"), "127.0.0.1");
  // A numeric IPv6 address has no IPv4 one.
  EXPECT_EQ(first_ipv4_address("::1"), std::nullopt);
}

}  // namespace
}  // namespace trellum
