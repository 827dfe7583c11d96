// The main loop: start-up, then one iteration after the other for as long
// as the process lives.
//
// An iteration reads the check-list file, applies its overrides, queues one
// request per entry, sleeps out the rest of the delay and ends with the
// global evaluation. The main loop never looks at a check's result.
//
// An entry whose check from an earlier iteration is still queued or running
// is not queued again, so that checks slower than the delay keep the queue
// at about one request per entry instead of growing it without bound, and
// a check that never ends (a page that streams) holds one worker, not one
// more at every iteration. A check lasts from its request's queueing until
// the result stage has handled its last result: its retries are part of
// it. Entries are told apart by their URL and their place among the
// entries with that URL (the first, second, ... entry with U): an entry is
// skipped exactly when the check queued for the entry at its place is still
// in flight, so that two entries with one URL are each checked in turn
// however slow their site.
#ifndef CORVANED_MAIN_LOOP_H_
#define CORVANED_MAIN_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvaned/listed_urls.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/shutdown.h"

namespace corvaned {

struct DaemonMetrics;

// The clock and the sleep of the main loop, passed in so that tests control
// time. now_seconds() reads a clock in seconds with a fraction; only the
// difference of two readings is used. sleep() blocks for the given seconds,
// fraction included, and returns at once for 0 or less.
struct LoopClock {
  std::function<double()> now_seconds;
  std::function<void(double)> sleep;

  // The monotonic clock, so that setting the wall clock during an iteration
  // can neither stretch its sleep nor cut it short, and a real sleep.
  static LoopClock system();
};

class MainLoop {
 public:
  // `settings`, `urlq` and `metrics` must outlive the loop. `evaluate`
  // runs the global evaluation at the end of each iteration. The
  // iterations are counted and timed in `metrics`.
  MainLoop(Settings& settings, WorkQueue& urlq, DaemonMetrics& metrics,
           std::function<void()> evaluate,
           LoopClock clock = LoopClock::system());

  // Runs one whole iteration, the sleep and the evaluation included; blocks
  // for about `delay` seconds, or longer when loading and queueing or the
  // evaluation take longer. Entries skipped because their earlier check
  // is still queued or running are counted in one INFO line, written only
  // when there are any. Whether this shard's list has entries, and since
  // when, goes to `metrics` for /healthz. Throws CheckListError when the
  // check-list file can't be used, before anything is queued or any setting
  // changes; whatever the evaluation throws passes through. Main thread only.
  void run_iteration();

  // From now on, publishes the "url" texts of every check-list read to
  // `listed`, which must outlive the loop.
  void publish_urls_to(ListedUrls& listed) { listed_ = &listed; }

  // From now on, an iteration that sees a stop requested by `shutdown`
  // queues nothing more and leaves out its global evaluation. `shutdown`
  // must outlive the loop; the clock's sleep should end when it is
  // requested.
  void stop_on(const Shutdown& shutdown) { shutdown_ = &shutdown; }

 private:
  // A check this loop queued, with its entry's URL and place among the
  // entries with that URL, while its in_flight token lives.
  struct Queued {
    EntryRef entry;
    std::size_t place;
    std::weak_ptr<const CheckInFlight> in_flight;
  };

  // Queues `requests` in order, but for the entries whose earlier check is
  // still in flight; returns how many it skipped. `by_url` lists the
  // requests' indexes ordered by URL, equal URLs in list order.
  std::size_t queue_requests(std::vector<CheckRequest>& requests,
                             const std::vector<std::uint32_t>& by_url);

  bool stopping() const {
    return shutdown_ != nullptr && shutdown_->requested();
  }

  // Constant after construction.
  Settings& settings_;
  WorkQueue& urlq_;
  DaemonMetrics& metrics_;
  std::function<void()> evaluate_;
  LoopClock clock_;
  ListedUrls* listed_ = nullptr;
  const Shutdown* shutdown_ = nullptr;

  // Main thread only: every check queued by an earlier iteration that was
  // still in flight when last looked at; at most one per entry of the lists
  // read.
  std::vector<Queued> queued_;
};

// The line of run_iteration() for `skipped` entries (more than 0).
std::string skipped_entries_line(std::size_t skipped);

// The sleep left of `delay` after `spent` seconds of loading and queueing.
// A negative remainder is reported with the INFO line (its fraction dropped
// toward zero) and becomes 0; exactly 0 is no remainder and prints nothing.
double sleep_time_after(double delay, double spent);

}  // namespace corvaned

#endif  // CORVANED_MAIN_LOOP_H_
