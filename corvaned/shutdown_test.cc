#include "corvaned/shutdown.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

using namespace std::chrono_literals;

// Two bounded steps of the stage's last batch, each within the limits of
// the grace, and the event connection's close.
TEST(StageStopBoundTest, TwoTimeoutsAndTheClose) {
  const struct {
    long timeout;
    std::chrono::milliseconds bound;
  } cases[] = {
      {LONG_MIN, 4s}, {0, 4s}, {1, 4s}, {10, 22s}, {30, 62s}, {LONG_MAX, 62s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(stage_stop_bound(c.timeout), c.bound);
  }
}

TEST(GracePeriodTest, TimeoutBoundedByLimit) {
  const struct {
    long timeout;
    std::chrono::milliseconds grace;
  } cases[] = {
      {LONG_MIN, 0ms}, {-1, 0ms}, {0, 0ms},        {1, 1s},
      {30, 30s},       {31, 30s}, {LONG_MAX, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(grace_period(c.timeout), c.grace);
  }
}

TEST(ShutdownTest, OnlyTheFirstRequestCounts) {
  Shutdown shutdown;
  EXPECT_FALSE(shutdown.requested());
  EXPECT_TRUE(shutdown.request(SIGINT));
  EXPECT_FALSE(shutdown.request(SIGTERM));
  EXPECT_TRUE(shutdown.requested());
  EXPECT_EQ(shutdown.tally().signal_number, SIGINT);
}

// The main loop's sleep is where it spends nearly all its time: a request
// must end it, not the delay.
TEST(ShutdownTest, RequestEndsSleep) {
  Shutdown shutdown;
  auto slept =
      std::async(std::launch::async, [&] { shutdown.sleep_for(24.0 * 3600); });
  std::this_thread::sleep_for(20ms);
  shutdown.request(SIGTERM);
  EXPECT_EQ(slept.wait_for(10s), std::future_status::ready);
  // Once requested, sleeping does not block at all.
  shutdown.sleep_for(24.0 * 3600);
}

TEST(ShutdownTest, ChecksTakenAfterTheRequestAreDropped) {
  Shutdown shutdown;
  ASSERT_TRUE(shutdown.check_started());
  EXPECT_EQ(shutdown.running_checks(), 1);
  shutdown.request(SIGTERM);
  EXPECT_FALSE(shutdown.check_started());
  EXPECT_FALSE(shutdown.check_started());
  EXPECT_EQ(shutdown.running_checks(), 1);
  shutdown.count_dropped_queued(5);
  EXPECT_EQ(shutdown.tally().dropped_queued, 7u);
}

// The grace ends as soon as the last running check has delivered, or when
// its time is up with checks still running; those count as abandoned.
TEST(ShutdownTest, GraceEndsWithTheLastRunningCheck) {
  Shutdown shutdown;
  ASSERT_TRUE(shutdown.check_started());
  ASSERT_TRUE(shutdown.check_started());
  shutdown.request(SIGTERM);
  auto left = std::async(std::launch::async, [&] {
    return shutdown.wait_for_running_checks(std::chrono::hours(1));
  });
  shutdown.check_finished();
  std::this_thread::sleep_for(20ms);
  shutdown.check_finished();
  ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(left.get(), 0);
  EXPECT_EQ(shutdown.tally().abandoned, 0);
}

TEST(ShutdownTest, ChecksStillRunningAfterTheGraceAreAbandoned) {
  Shutdown shutdown;
  ASSERT_TRUE(shutdown.check_started());
  shutdown.request(SIGTERM);
  EXPECT_EQ(shutdown.wait_for_running_checks(0ms), 1);
  EXPECT_EQ(shutdown.tally().abandoned, 1);
}

// A main loop held up in an iteration (a read of the check-list on a mount
// that hangs) must not hold the stop: the wait for it ends at its bound,
// and one that leaves its iteration ends the wait at once.
TEST(ShutdownTest, WaitForMainLoopEndsAtItsBound) {
  Shutdown shutdown;
  shutdown.request(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async,
                            [&] { return shutdown.wait_for_main_loop(200ms); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready)
      << "wait_for_main_loop() waited beyond its bound";
  EXPECT_FALSE(waiting.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(main_loop_late_line(main_loop_stop_bound(30)),
            "WARNING The main loop did not stop within 30 s; stopping "
            "without it");
  EXPECT_EQ(main_loop_stop_bound(0), 1s) << "a loop must be able to wake";

  Shutdown stopped;
  stopped.request(SIGTERM);
  auto stopping = std::async(std::launch::async, [&] {
    return stopped.wait_for_main_loop(std::chrono::hours(1));
  });
  stopped.main_loop_stopped();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready)
      << "wait_for_main_loop() went on waiting after the loop stopped";
  EXPECT_TRUE(stopping.get());
}

TEST(ShutdownTest, WaitForRequestReturnsOnceRequested) {
  Shutdown shutdown;
  auto waiting =
      std::async(std::launch::async, [&] { shutdown.wait_for_request(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  shutdown.request(SIGINT);
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

// The main thread must not write its last line while the stage may still
// send: stop_stage() asks the stage to stop and returns only once the stage
// has said it stopped.
TEST(ShutdownTest, StopStageWaitsForTheStage) {
  Shutdown shutdown;
  shutdown.request(SIGTERM);
  EXPECT_FALSE(shutdown.stage_should_stop());
  auto stopping = std::async(std::launch::async, [&] {
    return shutdown.stop_stage(std::chrono::hours(1));
  });
  // The stage looks at the request between batches, as here.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!shutdown.stage_should_stop() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  const bool asked = shutdown.stage_should_stop();
  // Asked, and not yet answered: stop_stage() must still be waiting. One
  // that did not wait would have returned by now; a late one still fails
  // no correct stop_stage().
  const bool waited = stopping.wait_for(100ms) == std::future_status::timeout;
  shutdown.stage_stopped();
  EXPECT_TRUE(asked) << "stop_stage() never asked the stage to stop";
  EXPECT_TRUE(waited) << "stop_stage() returned before the stage stopped";
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready)
      << "stop_stage() went on waiting after the stage stopped";
  EXPECT_TRUE(stopping.get());
}

// A stage that never answers (stuck in a write or a Redis command) must
// not keep the daemon from ending: stop_stage() gives up at its bound.
TEST(ShutdownTest, StopStageGivesUpOnAStageThatNeverStops) {
  Shutdown shutdown;
  shutdown.request(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async,
                             [&] { return shutdown.stop_stage(200ms); });
  // Returned at all: unbounded, it would wait for ever.
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready)
      << "stop_stage() waited beyond its bound";
  EXPECT_FALSE(stopping.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(shutdown.stage_should_stop());
  EXPECT_EQ(stage_late_line(stage_stop_bound(30)),
            "WARNING The result stage did not stop within 62 s; stopping "
            "without it");
}

TEST(ShutdownTest, StoppedLine) {
  Shutdown shutdown;
  shutdown.request(SIGINT);
  shutdown.count_dropped_queued(2);
  shutdown.count_dropped_retry();
  shutdown.count_reported();
  shutdown.count_reported();
  shutdown.count_reported();
  shutdown.count_unreported(4);
  EXPECT_EQ(stopped_line(shutdown.tally()),
            "INFO Stopped on SIGINT: 2 queued checks and 1 retries dropped, "
            "3 results of running checks reported, 4 waiting results left "
            "unreported when the grace ended, 0 checks still running "
            "abandoned");
}

// An event being written when the stage is abandoned is finished first;
// abandon_stage() waits for it.
TEST(ShutdownTest, AbandonWaitsForTheEventBeingSent) {
  Shutdown shutdown;
  std::atomic<bool> holding{false};
  std::atomic<bool> sent{false};
  std::thread stage([&] {
    const std::unique_lock<std::mutex> lock = shutdown.enter_send();
    holding = true;
    std::this_thread::sleep_for(50ms);
    sent = true;
  });
  while (!holding) std::this_thread::yield();
  shutdown.abandon_stage();
  EXPECT_TRUE(sent);
  stage.join();
}

}  // namespace
}  // namespace corvaned
