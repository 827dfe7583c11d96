#include "corvaned/body_budget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

using namespace std::chrono_literals;

// Waits (at most 10 s) until `done` holds. Only for the moment another
// thread has reached a wait inside the budget, which it shows through
// waiting() but can't signal.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(done());
}

// A share that a thread of its own grows to `bytes`, and keeps until the
// test drops it.
class Grower {
 public:
  Grower(BodyBudget& budget, std::size_t bytes) : hold_(&budget) {
    thread_ = std::thread([this, bytes] {
      hold_.resize(bytes);
      grown_ = true;
    });
  }
  ~Grower() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool grown() const { return grown_; }

 private:
  BodyHold hold_;
  std::atomic<bool> grown_{false};
  std::thread thread_;
};

TEST(BodyBudgetTest, ShareOverTheBoundWaitsUntilRoomIsGivenBack) {
  BodyBudget budget(100, 40);
  BodyHold a(&budget), b(&budget), c(&budget);
  a.resize(30);
  b.resize(30);
  c.resize(30);
  EXPECT_EQ(budget.bytes_in_use(), 90u);

  Grower d(budget, 10);  // 90 + 10 is in bounds, but 10 stay kept for `a`
  wait_until([&] { return budget.waiting() == 1; });
  EXPECT_FALSE(d.grown());
  EXPECT_EQ(budget.bytes_in_use(), 90u);

  a.resize(0);
  d.join();
  EXPECT_TRUE(d.grown());
  EXPECT_EQ(budget.bytes_in_use(), 70u);
}

TEST(BodyBudgetTest, WaitersAreServedInTheOrderTheyCame) {
  BodyBudget budget(100, 50);
  BodyHold a(&budget), b(&budget);
  a.resize(50);
  b.resize(50);
  Grower first(budget, 30);
  wait_until([&] { return budget.waiting() == 1; });
  Grower second(budget, 10);
  wait_until([&] { return budget.waiting() == 2; });

  // Room for the second, not the first: nobody goes.
  b.resize(40);
  EXPECT_EQ(budget.waiting(), 2u);
  EXPECT_EQ(budget.bytes_in_use(), 90u);

  // Room for the first alone.
  b.resize(20);
  first.join();
  EXPECT_EQ(budget.waiting(), 1u);
  EXPECT_FALSE(second.grown());

  b.resize(0);
  second.join();
  EXPECT_EQ(budget.bytes_in_use(), 90u);
}

// The oldest holder grows past requests that wait, so holders that all
// want more can't wait for each other.
TEST(BodyBudgetTest, OldestHolderNeverWaits) {
  BodyBudget budget(100, 60);
  BodyHold oldest(&budget), younger(&budget);
  oldest.resize(30);
  younger.resize(40);  // 30 + 40, and 30 kept for the oldest
  Grower waiter(budget, 20);
  wait_until([&] { return budget.waiting() == 1; });

  oldest.resize(60);
  EXPECT_EQ(oldest.bytes(), 60u);
  EXPECT_EQ(budget.bytes_in_use(), 100u);
  EXPECT_FALSE(waiter.grown());
  oldest.resize(0);
  waiter.join();
  EXPECT_EQ(budget.bytes_in_use(), 60u);
}

TEST(BodyBudgetTest, ShareLargerThanTheBudgetProceedsAlone) {
  BodyBudget budget(100, 1000);
  EXPECT_EQ(budget.largest_hold(), 100u);
  {
    BodyHold alone(&budget);
    alone.resize(250);
    EXPECT_EQ(alone.bytes(), 100u);
    EXPECT_EQ(budget.bytes_in_use(), 100u);
  }
  EXPECT_EQ(budget.bytes_in_use(), 0u);

  BodyHold small(&budget);
  small.resize(10);
  Grower large(budget, 250);
  wait_until([&] { return budget.waiting() == 1; });
  small.resize(0);
  large.join();
  EXPECT_EQ(budget.bytes_in_use(), 100u);
}

TEST(BodyBudgetTest, ShareMovesWithItsHoldAndIsGivenBackWhenDropped) {
  BodyBudget budget(100, 100);
  BodyHold moved;
  {
    BodyHold hold(&budget);
    hold.resize(40);
    moved = std::move(hold);
  }
  EXPECT_EQ(moved.bytes(), 40u);
  EXPECT_EQ(budget.bytes_in_use(), 40u);
  moved.resize(25);
  EXPECT_EQ(budget.bytes_in_use(), 25u);
  moved = BodyHold();
  EXPECT_EQ(budget.bytes_in_use(), 0u);

  BodyHold unbudgeted;
  unbudgeted.resize(1000);
  EXPECT_EQ(unbudgeted.bytes(), 0u);
}

// Many shares growing step by step, each to the largest share, as bodies
// do while they arrive: every one ends, and the bound holds throughout.
TEST(BodyBudgetTest, SharesGrowingTogetherAllEndWithinTheBound) {
  constexpr std::size_t TOTAL = 1000;
  constexpr std::size_t LARGEST = 400;
  BodyBudget budget(TOTAL, LARGEST);
  constexpr int THREADS = 8;
  std::latch all_hold(THREADS);
  std::atomic<std::size_t> most_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        BodyHold hold(&budget);
        hold.resize(25);
        // Everyone holds some before anyone grows further.
        if (round == 0) all_hold.arrive_and_wait();
        for (std::size_t bytes = 50; bytes <= LARGEST; bytes += 25) {
          hold.resize(bytes);
          const std::size_t in_use = budget.bytes_in_use();
          std::size_t seen = most_seen.load();
          while (in_use > seen &&
                 !most_seen.compare_exchange_weak(seen, in_use)) {
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most_seen.load(), TOTAL);
  EXPECT_GT(most_seen.load(), LARGEST);
  EXPECT_EQ(budget.bytes_in_use(), 0u);
}

}  // namespace
}  // namespace corvaned
