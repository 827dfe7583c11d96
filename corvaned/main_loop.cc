#include "corvaned/main_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvaned/check_list.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/log.h"

namespace corvaned {

namespace {

void sleep_seconds(double seconds) {
  using namespace std::chrono;
  // A delay near the largest whole number would overflow the conversion
  // inside sleep_for; a year at a time stays far from it.
  constexpr double STEP = 365.0 * 24 * 3600;
  while (seconds > 0) {
    const double step = std::min(seconds, STEP);
    std::this_thread::sleep_for(duration<double>(step));
    seconds -= step;
  }
}

}  // namespace

LoopClock LoopClock::system() {
  return LoopClock{steady_seconds_now, sleep_seconds};
}

MainLoop::MainLoop(Settings& settings, WorkQueue& urlq, DaemonMetrics& metrics,
                   std::function<void()> evaluate, LoopClock clock)
    : settings_(settings),
      urlq_(urlq),
      metrics_(metrics),
      evaluate_(std::move(evaluate)),
      clock_(std::move(clock)) {}

double sleep_time_after(double delay, double spent) {
  double sleep_time = delay - spent;
  if (sleep_time < 0) {
    // %d of the remainder: the fraction is dropped toward zero.
    log_line(fmt::format("INFO: sleeptime={}, changing it to 0",
                         static_cast<long long>(sleep_time)));
    sleep_time = 0;
  }
  return sleep_time;
}

std::string skipped_entries_line(std::size_t skipped) {
  return fmt::format(
      "INFO Skipped {} check-list entries whose check from an earlier "
      "iteration is still queued or running",
      skipped);
}

std::size_t MainLoop::queue_requests(std::vector<CheckRequest>& requests,
                                     const std::vector<std::uint32_t>& by_url) {
  // A token whose last holder goes just after this look costs one skipped
  // check, made up for at the next iteration.
  std::erase_if(queued_, [](const Queued& q) { return q.in_flight.expired(); });
  // The place of each entry among the entries with its URL.
  std::vector<std::uint32_t> places(requests.size());
  for (std::size_t k = 1; k < by_url.size(); ++k) {
    if (requests[by_url[k]].url() == requests[by_url[k - 1]].url()) {
      places[by_url[k]] = places[by_url[k - 1]] + 1;
    }
  }
  // The checks still in flight, ordered for lookup.
  using Key = std::pair<std::string_view, std::size_t>;
  std::vector<Key> in_flight;
  in_flight.reserve(queued_.size());
  for (const Queued& q : queued_) in_flight.emplace_back(q.entry->url, q.place);
  std::sort(in_flight.begin(), in_flight.end());

  std::vector<Queued> added;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    CheckRequest& request = requests[i];
    if (std::binary_search(in_flight.begin(), in_flight.end(),
                           Key{request.url(), places[i]})) {
      ++skipped;
      continue;
    }
    request.in_flight = std::make_shared<const CheckInFlight>();
    added.push_back(Queued{request.entry, places[i], request.in_flight});
    urlq_.put(std::move(request));
  }
  queued_.insert(queued_.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  return skipped;
}

void MainLoop::run_iteration() {
  const double started = clock_.now_seconds();
  // The metrics time the parts on the steady clock itself: the loop's own
  // clock decides the sleep and nothing else.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point began = Steady::now();
  DaemonMetrics& m = metrics_;
  m.iterations.add();
  m.last_iteration_start.set(started);
  m.last_iteration_start_time.set(unix_seconds_now());
  CheckList list = load_maskel_file(settings_.infile);
  // A fleet's daemons split the list between them: this one keeps the
  // entries of its own shard, before anything is queued.
  std::erase_if(list.requests, [this](const CheckRequest& request) {
    return !settings_.shard.owns(request.url());
  });
  if (list.hostname) settings_.site_hostname.set(std::move(*list.hostname));
  if (list.responsetime_warn) settings_.avg_resp_warn = *list.responsetime_warn;
  if (list.responsetime_crit) settings_.avg_resp_crit = *list.responsetime_crit;
  // /healthz expects results only while there is something to check, and
  // counts from the first iteration that has something.
  if (list.requests.empty()) {
    m.checks_owed_since.set(std::numeric_limits<double>::quiet_NaN());
  } else if (std::isnan(m.checks_owed_since.value())) {
    m.checks_owed_since.set(started);
  }
  // The entries ordered by URL, equal URLs in list order: for the listed
  // set and for each entry's place among the entries with its URL.
  std::vector<std::uint32_t> by_url(list.requests.size());
  std::iota(by_url.begin(), by_url.end(), 0);
  std::stable_sort(by_url.begin(), by_url.end(),
                   [&list](std::uint32_t a, std::uint32_t b) {
                     return list.requests[a].url() < list.requests[b].url();
                   });
  if (listed_ != nullptr) {
    std::vector<EntryRef> urls;
    urls.reserve(by_url.size());
    for (const std::uint32_t i : by_url) {
      const EntryRef& entry = list.requests[i].entry;
      if (urls.empty() || urls.back()->url != entry->url) urls.push_back(entry);
    }
    listed_->publish(ListedUrls::Set::of_sorted(std::move(urls)));
  }
  if (stopping()) return;
  const Steady::time_point loaded = Steady::now();
  m.last_iteration_load.set(
      std::chrono::duration<double>(loaded - began).count());
  if (const std::size_t skipped = queue_requests(list.requests, by_url)) {
    log_line(skipped_entries_line(skipped));
  }
  m.last_iteration_queue.set(
      std::chrono::duration<double>(Steady::now() - loaded).count());

  const double spent = clock_.now_seconds() - started;
  const auto delay = static_cast<double>(settings_.delay);
  if (spent > delay) m.iteration_overruns.add();
  clock_.sleep(sleep_time_after(delay, spent));
  // An iteration cut short has no average worth reporting.
  if (stopping()) return;
  evaluate_();
}

}  // namespace corvaned
