// Orderly shutdown: what the main loop, the check workers and the result
// stage share so that SIGTERM or SIGINT ends the daemon without losing a
// result that a running check still delivers in time, and without any event
// after the process has said that it stopped.
//
// The sequence:
//  1. The first signal: request(). From then on the main loop starts no
//     iteration (its sleep ends at once and the global evaluation of the cut
//     iteration is left out), workers drop the requests they take instead
//     of running them, and the result stage drops the failures it would
//     put back for a retry.
//  2. The grace period: the stop thread, which waited for the request
//     (wait_for_request), waits until no worker runs a check, or until
//     grace_period(--timeout) has passed since the signal
//     (wait_for_running_checks). Results of running checks are evaluated,
//     sent and stored as usual meanwhile. Then it waits, until the same
//     time but at least a second after the signal, for the main loop to
//     leave its iteration (main_loop_stopped, wait_for_main_loop): one
//     stuck in a read of the check-list or in the global evaluation's
//     connect is left behind, after main_loop_late_line().
//  3. The result stage handles the results already waiting, closes its
//     event connection and says so (stop_stage, stage_stopped). It handles
//     no result once the grace period has passed since the signal: those
//     still waiting then are counted (count_unreported) and neither sent nor
//     stored. The stop thread waits for the stage at most
//     stage_stop_bound(--timeout); a stage that has not stopped by then
//     (held up in one slow step) is left behind: abandon_stage() makes sure
//     that it sends nothing more, and the stop thread writes
//     stage_late_line() first.
//  4. The stop thread writes stopped_line() and the process ends with
//     status 0, whatever the main thread is doing. The stage sends no event
//     after that line.
// A second signal ends the process at once with status 1.
//
// Thread safety: every member may be called from any thread. The calls on
// the path of every check (check_started, check_finished, requested) take
// no lock until a stop has been requested.
#ifndef CORVANED_SHUTDOWN_H_
#define CORVANED_SHUTDOWN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvaned {

// The longest grace period, whatever --timeout says: service managers
// give a stopping service a bounded time before they kill it.
inline constexpr std::chrono::seconds GRACE_LIMIT{30};

// The longest a second stop signal waits for its line to reach the error
// stream before the process ends.
inline constexpr std::chrono::milliseconds SECOND_SIGNAL_MESSAGE_WAIT{200};

// The grace period for running checks: `timeout_seconds`, at most
// GRACE_LIMIT, none for 0 or less.
std::chrono::milliseconds grace_period(long timeout_seconds);

// How long the stop thread waits for the result stage to stop: what the
// stage's last batch takes when one event write and one Redis round trip
// each wait out their bound (`timeout_seconds` each, at least 1 s and, as
// for the grace, at most GRACE_LIMIT), and the event connection's close
// waits out its own (the event client's default close bound, 2 s).
std::chrono::milliseconds stage_stop_bound(long timeout_seconds);

class Shutdown {
 public:
  using Clock = std::chrono::steady_clock;

  // What happened since the request, for the last line.
  struct Tally {
    int signal_number = 0;
    std::uint64_t dropped_queued = 0;   // requests no worker had started
    std::uint64_t dropped_retries = 0;  // failures not put back for a retry
    std::uint64_t reported = 0;         // results handled after the request
    // Results that waited for the stage when the grace ended.
    std::uint64_t unreported = 0;
    long abandoned = 0;  // checks still running when the grace ended
  };

  Shutdown() = default;
  Shutdown(const Shutdown&) = delete;
  Shutdown& operator=(const Shutdown&) = delete;

  // The first call records `signal_number` and the time, wakes sleep_for()
  // and returns true; later calls change nothing and return false.
  bool request(int signal_number);
  bool requested() const noexcept {
    return requested_.load(std::memory_order_seq_cst);
  }
  // The time of the first request(); meaningless before it.
  Clock::time_point requested_at() const;

  // Blocks for `seconds`, fraction included, or until request(), whichever
  // comes first. Returns at once for 0 or less, or when a stop was
  // requested already.
  void sleep_for(double seconds);

  // A worker calls check_started() for every request it takes. When a stop
  // was requested, the request counts as dropped and the call returns
  // false: the worker must not run it. Otherwise the check counts as
  // running until check_finished(), which the worker calls after its result
  // is on the result queue.
  bool check_started();
  void check_finished();
  // Checks running now.
  long running_checks() const noexcept {
    return running_.load(std::memory_order_seq_cst);
  }

  // Requests taken off the work queue without being started.
  void count_dropped_queued(std::uint64_t count);
  // A failure that would have been put back for a retry.
  void count_dropped_retry();
  // A result the stage handled after the request.
  void count_reported();
  // Results the stage leaves unhandled because the grace has ended.
  void count_unreported(std::uint64_t count);

  // Blocks until request() has been called.
  void wait_for_request();

  // After request(): waits until no check runs, or until `grace` has passed
  // since the request. Returns how many still run.
  long wait_for_running_checks(std::chrono::milliseconds grace);

  // The main thread, once it has left its last iteration.
  void main_loop_stopped();
  // After request(): waits until main_loop_stopped(), or until `bound` has
  // passed since the request. Returns whether the main loop stopped.
  bool wait_for_main_loop(std::chrono::milliseconds bound);

  // The stop thread: asks the result stage to stop and waits until it has, or
  // until `bound` has passed. Returns whether the stage stopped in time.
  bool stop_stage(std::chrono::milliseconds bound);
  // The result stage: whether stop_stage() asks it to stop, and its answer
  // once it has handled what was waiting and closed its connection.
  bool stage_should_stop() const noexcept {
    return stage_stop_.load(std::memory_order_acquire);
  }
  void stage_stopped();

  // The result stage, around each event that it sends once a stop was
  // requested: the lock holds abandon_stage() off while the event is
  // written. Once the stage has been abandoned it never returns: the
  // process is about to end, and nothing may be sent after its last line.
  std::unique_lock<std::mutex> enter_send();
  // The stop thread, when the stage did not stop in time: from now on the stage
  // sends nothing. Waits for an event being written (bounded by the event
  // client's own write bound).
  void abandon_stage();

  Tally tally() const;

 private:
  // Wakes the waiters of cv_ without losing a wake-up to a waiter between
  // its test and its wait.
  void notify();

  std::atomic<bool> requested_{false};
  std::atomic<long> running_{0};
  std::atomic<bool> stage_stop_{false};
  std::atomic<std::uint64_t> dropped_queued_{0};
  std::atomic<std::uint64_t> dropped_retries_{0};
  std::atomic<std::uint64_t> reported_{0};
  std::atomic<std::uint64_t> unreported_{0};

  std::mutex send_mu_;
  bool stage_abandoned_ = false;  // guarded by send_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int signal_number_ = 0;           // guarded by mu_
  Clock::time_point requested_at_;  // guarded by mu_
  long abandoned_ = 0;              // guarded by mu_
  bool stage_stopped_ = false;      // guarded by mu_
  bool main_loop_stopped_ = false;  // guarded by mu_
};

// The one line the daemon writes when it has stopped, e.g. "INFO Stopped
// on SIGTERM: 2 queued checks and 1 retries dropped, 3 results of running
// checks reported, 0 waiting results left unreported when the grace ended,
// 0 checks still running abandoned".
std::string stopped_line(const Shutdown::Tally& tally);

// The line the daemon writes before stopped_line() when the result stage
// did not stop within `bound`, e.g. "WARNING The result stage did not stop
// within 62 s; stopping without it".
std::string stage_late_line(std::chrono::milliseconds bound);

// The line the daemon writes when the main loop did not leave its
// iteration within `bound` of the signal, e.g. "WARNING The main loop did
// not stop within 30 s; stopping without it".
std::string main_loop_late_line(std::chrono::milliseconds bound);

// How long the stop waits for the main loop: the grace period for
// `timeout_seconds`, at least a second, so that a main loop that only has
// to wake from its sleep always makes it.
std::chrono::milliseconds main_loop_stop_bound(long timeout_seconds);

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts later, so that only the signal thread receives them. Call before
// any thread is started. A SIGINT that the parent left ignored stays
// ignored and is neither blocked nor waited for (a daemon in the background
// of a script); SIGTERM never stays ignored.
void block_stop_signals();

// Starts a detached thread that waits for SIGTERM and SIGINT (blocked
// first with block_stop_signals()). The first calls shutdown.request() and
// then `on_first`; the second writes a line to the error stream and ends
// the process with status 1 as soon as the line is out, or after
// SECOND_SIGNAL_MESSAGE_WAIT while the error stream is blocked. `shutdown` must
// outlive the process. Throws std::system_error when the thread can't be
// started.
void start_signal_thread(Shutdown& shutdown, std::function<void()> on_first);

}  // namespace corvaned

#endif  // CORVANED_SHUTDOWN_H_
