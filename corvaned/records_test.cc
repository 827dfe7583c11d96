#include "corvaned/records.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueueTest, TakesInTheOrderPut) {
  BlockingQueue<int> q;
  for (int i = 0; i < 100; ++i) q.put(i);
  for (int i = 0; i < 100; i += 2) {
    EXPECT_EQ(q.take(), i);
    EXPECT_EQ(q.take_for(0ms), i + 1);
  }
  EXPECT_EQ(q.size(), 0u);
}

TEST(BlockingQueueTest, CarriesMoveOnlyItems) {
  BlockingQueue<std::unique_ptr<std::string>> q;
  q.put(std::make_unique<std::string>("a"));
  q.put(std::make_unique<std::string>("b"));
  EXPECT_EQ(*q.take(), "a");
  const auto b = q.take_for(1s);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(**b, "b");
}

TEST(BlockingQueueTest, SameUrlCanWaitTwice) {
  WorkQueue q;
  q.put(CheckRequest{make_entry("http://a/")});
  q.put(CheckRequest{make_entry("http://a/")});
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take().url(), "http://a/");
  EXPECT_EQ(q.take().url(), "http://a/");
}

TEST(BlockingQueueTest, TakeForReturnsEmptyAfterTimeout) {
  BlockingQueue<int> q;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(q.take_for(50ms), std::nullopt);
  // It waited rather than giving up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_EQ(q.take_for(0ms), std::nullopt);
}

TEST(BlockingQueueTest, TakeForReturnsAnItemThatArrivesDuringTheWait) {
  BlockingQueue<int> q;
  std::optional<int> got;
  std::thread taker([&] { got = q.take_for(60s); });
  // Give the taker a moment to start waiting; it gets the item either way.
  std::this_thread::sleep_for(20ms);
  q.put(7);
  taker.join();
  EXPECT_EQ(got, 7);
}

// A taker in a long wait that began before it was asked to stop returns
// at once, and still gets what is there.
TEST(BlockingQueueTest, StopWaitingEndsALongWait) {
  BlockingQueue<int> q;
  std::optional<int> got = 0;
  std::thread taker([&] { got = q.take_for(std::chrono::hours(1)); });
  std::this_thread::sleep_for(20ms);
  q.stop_waiting();
  taker.join();
  EXPECT_EQ(got, std::nullopt);
  q.put(4);
  EXPECT_EQ(q.take_for(std::chrono::hours(1)), 4);
  EXPECT_EQ(q.take_for(std::chrono::hours(1)), std::nullopt);
}

TEST(BlockingQueueTest, DropAllEmptiesAndCounts) {
  BlockingQueue<int> q;
  for (int i = 0; i < 3; ++i) q.put(i);
  EXPECT_EQ(q.drop_all(), 3u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.approx_size(), 0u);
  EXPECT_EQ(q.drop_all(), 0u);
}

// The lock-free size follows every way in and out.
TEST(BlockingQueueTest, ApproxSizeFollowsPutsAndTakes) {
  BlockingQueue<int> q;
  for (int i = 0; i < 5; ++i) q.put(i);
  EXPECT_EQ(q.approx_size(), 5u);
  q.take();
  EXPECT_EQ(q.approx_size(), 4u);
  ASSERT_TRUE(q.take_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(q.approx_size(), 3u);
  std::vector<int> out;
  EXPECT_EQ(q.take_some_for(std::chrono::milliseconds(0), 2, out), 2u);
  EXPECT_EQ(q.approx_size(), 1u);
}

TEST(BlockingQueueTest, TakeWaitsForAnItem) {
  BlockingQueue<int> q;
  std::atomic<bool> taken{false};
  int got = 0;
  std::thread taker([&] {
    got = q.take();
    taken = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken);
  q.put(3);
  taker.join();
  EXPECT_EQ(got, 3);
}

// A full bounded queue holds a putter until a take makes room, and a take
// of several items lets several putters on.
TEST(BlockingQueueTest, BoundedPutWaitsForRoom) {
  BlockingQueue<int> q(2);
  q.put(1);
  q.put(2);
  std::atomic<int> put{0};
  std::vector<std::thread> putters;
  for (int i = 0; i < 2; ++i) {
    putters.emplace_back([&, i] {
      q.put(3 + i);
      ++put;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(put, 0);
  std::vector<int> out;
  EXPECT_EQ(q.take_some_for(0ms, 2, out), 2u);
  for (auto& t : putters) t.join();
  EXPECT_EQ(put, 2);
  EXPECT_EQ(q.size(), 2u);
}

// Producers put numbered items, consumers take until they see a stop item.
// Every item is taken exactly once, and each consumer sees each producer's
// items in the order that producer put them; on a bounded queue too, where
// a lost wake-up would hang a producer.
class BlockingQueueLoadTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BlockingQueueLoadTest,
       ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int PRODUCERS = 4;
  constexpr int CONSUMERS = 4;
  constexpr int PER_PRODUCER = 20000;
  constexpr int STOP = -1;
  BlockingQueue<int> q(GetParam());
  std::vector<std::vector<int>> taken(CONSUMERS);
  std::vector<std::thread> threads;
  for (int c = 0; c < CONSUMERS; ++c) {
    threads.emplace_back([&, c] {
      // The others use the timed takes, as the result stage does.
      std::vector<int> some;
      for (;;) {
        some.clear();
        if (c == 0) {
          some.push_back(q.take());
        } else if (c == 1) {
          std::optional<int> maybe = q.take_for(1ms);
          if (!maybe) continue;
          some.push_back(*maybe);
        } else {
          q.take_some_for(1ms, 3, some);
        }
        for (std::size_t i = 0; i < some.size(); ++i) {
          if (some[i] == STOP) {
            // The producers are done: what follows is other consumers'
            // stop items.
            for (++i; i < some.size(); ++i) q.put(some[i]);
            return;
          }
          taken[c].push_back(some[i]);
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) q.put(p * PER_PRODUCER + i);
    });
  }
  for (auto& t : producers) t.join();
  for (int c = 0; c < CONSUMERS; ++c) q.put(STOP);
  for (auto& t : threads) t.join();

  std::vector<int> times_seen(PRODUCERS * PER_PRODUCER, 0);
  for (int c = 0; c < CONSUMERS; ++c) {
    std::vector<int> last(PRODUCERS, -1);
    for (int item : taken[c]) {
      ++times_seen[item];
      const int producer = item / PER_PRODUCER;
      EXPECT_GT(item, last[producer]) << "out of order in consumer " << c;
      last[producer] = item;
    }
  }
  for (int item = 0; item < PRODUCERS * PER_PRODUCER; ++item) {
    ASSERT_EQ(times_seen[item], 1) << "item " << item;
  }
  EXPECT_EQ(q.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, BlockingQueueLoadTest,
                         ::testing::Values(0, 8));

TEST(GlobalStatsTest, TakeReturnsTheTotalsAndResetsThem) {
  GlobalStats stats;
  stats.add(0.5);
  stats.add(1.25);
  const GlobalStats::Taken first = stats.take_and_reset();
  EXPECT_DOUBLE_EQ(first.resp_agg, 1.75);
  EXPECT_EQ(first.resp_count, 2);
  const GlobalStats::Taken second = stats.take_and_reset();
  EXPECT_EQ(second.resp_agg, 0.0);
  EXPECT_EQ(second.resp_count, 0);
}

// Adders count results of exactly one second each while a taker keeps
// taking. Nothing may be lost between takes, and since each addition puts
// the seconds and the count in together, every take sees agg == count.
TEST(GlobalStatsTest, ConcurrentAddsAndTakesLoseNothing) {
  constexpr int ADDERS = 4;
  constexpr int PER_ADDER = 50000;
  GlobalStats stats;
  std::atomic<int> adders_left{ADDERS};
  double agg = 0;
  std::int64_t count = 0;
  std::thread taker([&] {
    for (;;) {
      const bool last = adders_left == 0;
      const GlobalStats::Taken t = stats.take_and_reset();
      ASSERT_EQ(t.resp_agg, static_cast<double>(t.resp_count));
      agg += t.resp_agg;
      count += t.resp_count;
      if (last) return;
    }
  });
  std::vector<std::thread> adders;
  for (int a = 0; a < ADDERS; ++a) {
    adders.emplace_back([&] {
      for (int i = 0; i < PER_ADDER; ++i) stats.add(1.0);
      --adders_left;
    });
  }
  for (auto& t : adders) t.join();
  taker.join();
  EXPECT_EQ(count, ADDERS * PER_ADDER);
  EXPECT_EQ(agg, static_cast<double>(ADDERS * PER_ADDER));
}

TEST(LocalTimeTest, MakeLocalTimeKeepsMicroseconds) {
  const LocalTime a = make_local_time(2024, 2, 29, 23, 59, 59, 999999);
  const LocalTime b = make_local_time(2024, 3, 1, 0, 0, 0, 0);
  EXPECT_EQ(b - a, std::chrono::microseconds(1));
}

TEST(ReturnCodeTest, KindNotValueTellsAnswerFromFailure) {
  EXPECT_FALSE(is_failure_word(ReturnCode{500}));
  EXPECT_FALSE(is_failure_word(ReturnCode{0}));
  EXPECT_TRUE(is_failure_word(ReturnCode{std::string("500")}));
  EXPECT_TRUE(is_failure_word(ReturnCode{std::string("Too_many_redirects")}));
}

}  // namespace
}  // namespace corvaned
