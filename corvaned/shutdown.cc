#include "corvaned/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "trellum/client.h"

#include "corvaned/log.h"
#include "corvaned/thread_name.h"

namespace corvaned {
namespace {

// Whether SIGINT came ignored from the parent; set once by
// block_stop_signals(), before any other thread exists.
bool sigint_left_ignored = false;

// The signals that the signal thread takes: SIGTERM, and SIGINT unless the
// parent left it ignored.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (!sigint_left_ignored) sigaddset(&set, SIGINT);
  return set;
}

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

}  // namespace

std::chrono::milliseconds grace_period(long timeout_seconds) {
  return std::chrono::seconds(
      std::clamp<long>(timeout_seconds, 0, GRACE_LIMIT.count()));
}

std::chrono::milliseconds stage_stop_bound(long timeout_seconds) {
  const std::chrono::seconds step(
      std::clamp<long>(timeout_seconds, 1, GRACE_LIMIT.count()));
  return 2 * step + trellum::TrellumClient::Options().close_timeout;
}

bool Shutdown::request(int signal_number) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (requested_.load()) return false;
    signal_number_ = signal_number;
    requested_at_ = Clock::now();
    requested_.store(true);
  }
  cv_.notify_all();
  return true;
}

Shutdown::Clock::time_point Shutdown::requested_at() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_at_;
}

void Shutdown::sleep_for(double seconds) {
  if (!(seconds > 0)) return;
  // A year at a time: a delay near the largest whole number would overflow
  // the clock's arithmetic inside wait_for.
  constexpr double STEP = 365.0 * 24 * 3600;
  std::unique_lock<std::mutex> lock(mu_);
  while (seconds > 0 && !requested_.load()) {
    const double step = std::min(seconds, STEP);
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(step));
    cv_.wait_until(lock, until, [this] { return requested_.load(); });
    seconds -= step;
  }
}

bool Shutdown::check_started() {
  // Both sides sequentially consistent: either the waiter of
  // wait_for_running_checks() sees this check running, or this check sees
  // the request and is dropped. It is never both unseen.
  running_.fetch_add(1);
  if (!requested_.load()) return true;
  running_.fetch_sub(1);
  dropped_queued_.fetch_add(1, std::memory_order_relaxed);
  notify();
  return false;
}

void Shutdown::check_finished() {
  running_.fetch_sub(1);
  if (requested_.load()) notify();
}

void Shutdown::count_dropped_queued(std::uint64_t count) {
  dropped_queued_.fetch_add(count, std::memory_order_relaxed);
}

void Shutdown::count_dropped_retry() {
  dropped_retries_.fetch_add(1, std::memory_order_relaxed);
}

void Shutdown::count_reported() {
  reported_.fetch_add(1, std::memory_order_relaxed);
}

void Shutdown::count_unreported(std::uint64_t count) {
  unreported_.fetch_add(count, std::memory_order_relaxed);
}

std::unique_lock<std::mutex> Shutdown::enter_send() {
  std::unique_lock<std::mutex> lock(send_mu_);
  if (stage_abandoned_) {
    lock.unlock();
    // The stop thread ends the process right after its last line.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return lock;
}

void Shutdown::abandon_stage() {
  std::lock_guard<std::mutex> lock(send_mu_);
  stage_abandoned_ = true;
}

void Shutdown::wait_for_request() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return requested_.load(); });
}

void Shutdown::main_loop_stopped() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    main_loop_stopped_ = true;
  }
  cv_.notify_all();
}

bool Shutdown::wait_for_main_loop(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, requested_at_ + bound,
                        [this] { return main_loop_stopped_; });
}

long Shutdown::wait_for_running_checks(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, requested_at_ + grace,
                 [this] { return running_.load() <= 0; });
  abandoned_ = std::max(0L, running_.load());
  return abandoned_;
}

bool Shutdown::stop_stage(std::chrono::milliseconds bound) {
  stage_stop_.store(true, std::memory_order_release);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return stage_stopped_; });
}

void Shutdown::stage_stopped() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stage_stopped_ = true;
  }
  cv_.notify_all();
}

Shutdown::Tally Shutdown::tally() const {
  std::lock_guard<std::mutex> lock(mu_);
  Tally t;
  t.signal_number = signal_number_;
  t.dropped_queued = dropped_queued_.load();
  t.dropped_retries = dropped_retries_.load();
  t.reported = reported_.load();
  t.unreported = unreported_.load();
  t.abandoned = abandoned_;
  return t;
}

void Shutdown::notify() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

std::string stopped_line(const Shutdown::Tally& tally) {
  return fmt::format(
      "INFO Stopped on {}: {} queued checks and {} retries dropped, {} "
      "results of running checks reported, {} waiting results left "
      "unreported when the grace ended, {} checks still running abandoned",
      signal_name(tally.signal_number), tally.dropped_queued,
      tally.dropped_retries, tally.reported, tally.unreported, tally.abandoned);
}

std::string stage_late_line(std::chrono::milliseconds bound) {
  return fmt::format(
      "WARNING The result stage did not stop within {} s; stopping without "
      "it",
      std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

std::string main_loop_late_line(std::chrono::milliseconds bound) {
  return fmt::format(
      "WARNING The main loop did not stop within {} s; stopping without it",
      std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

std::chrono::milliseconds main_loop_stop_bound(long timeout_seconds) {
  return std::max<std::chrono::milliseconds>(grace_period(timeout_seconds),
                                             std::chrono::seconds(1));
}

void block_stop_signals() {
  // SIGTERM must reach the signal thread whatever the parent left. SIGINT
  // stays ignored when it came so, as for any program: one started in the
  // background of a script must not stop at the Ctrl-C meant for the
  // script, which stops it with SIGTERM instead. Linux keeps a blocked
  // signal pending even while it is ignored, and sigwait() would take it,
  // so an ignored SIGINT is left out of the blocked set and out of the
  // wait: then the kernel discards it.
  std::signal(SIGTERM, SIG_DFL);
  struct sigaction sigint {};
  sigint_left_ignored =
      sigaction(SIGINT, nullptr, &sigint) == 0 && sigint.sa_handler == SIG_IGN;
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_thread(Shutdown& shutdown, std::function<void()> on_first) {
  std::thread([&shutdown, on_first = std::move(on_first)] {
    name_this_thread("signals");
    const sigset_t set = stop_signals();
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      if (shutdown.request(signal_number)) {
        on_first();
        continue;
      }
      // An operator who asks twice wants it gone now: no flush of the log
      // lines, no destructors, whatever still runs; and an error stream
      // that nobody reads holds the end up for a moment at most.
      die_at_once(1,
                  fmt::format("corvaned: {} while stopping: ending at once",
                              signal_name(signal_number)),
                  SECOND_SIGNAL_MESSAGE_WAIT);
    }
  }).detach();
}

}  // namespace corvaned
