// The records that cross threads: one check to run (CheckRequest), one
// check's outcome (CheckResult), the two queues that carry them, and the
// response-time totals that the result stage fills and the global
// evaluation empties.
//
// Ownership: a record belongs to one thread at a time and is handed over by
// value through a queue. A check-list entry is read once into a CheckEntry,
// which is then shared read-only (EntryRef) by the request, the listed-URL
// set and every result made from it; nothing modifies it after that. A
// list of a million entries is held as a million of these, so they are
// kept small: the url once, and the "tests" and "returncode" values shared
// between the entries whose values are equal.
#ifndef CORVANED_RECORDS_H_
#define CORVANED_RECORDS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvaned {

using Json = nlohmann::json;

// A part of a parsed check-list document, shared read-only. Null means none.
using JsonRef = std::shared_ptr<const Json>;

// Local wall-clock date and time with microsecond resolution and no zone.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The current local date and time, as the operating system's zone gives it.
LocalTime now_local();

// Builds a local date-time from its parts; for tests and parsing.
LocalTime make_local_time(int year, unsigned month, unsigned day, int hour,
                          int minute, int second, int microsecond = 0);

// Grades of an outcome, as events carry them in their rc. A site is graded
// ok or crit; only the global evaluation grades warn.
inline constexpr int SEVERITY_OK = 0;
inline constexpr int SEVERITY_WARN = 1;
inline constexpr int SEVERITY_CRIT = 2;

// The resubmissions that a site's first failure allows, and the `status`
// of a result whose failure is reported (it gets no perf event).
inline constexpr int SITE_RETRY_COUNT = 6;
inline constexpr int FLAG_SKIP_PERF_EVENT = 1;

// The token that the main loop gives one queued check of an entry (see
// CheckRequest::in_flight); it has no content, only a lifetime.
struct CheckInFlight {};
using InFlightToken = std::shared_ptr<const CheckInFlight>;

// What the daemon uses of one check-list entry. Other keys of an entry are
// read past: nothing reads them.
struct CheckEntry {
  // The entry's "url": a page address or the text of a SOAP call.
  std::string url;
  // The entry's "tests" value; the entries whose values are equal may share
  // one. Null for a resubmission of a SOAP call, which has no tests.
  JsonRef tests;
  // The entry's "returncode" value, shared in the same way; null when the
  // entry has none.
  JsonRef returncode;
};
using EntryRef = std::shared_ptr<const CheckEntry>;

// A new entry; `tests` and `returncode` as CheckEntry holds them.
inline EntryRef make_entry(std::string url, JsonRef tests = nullptr,
                           JsonRef returncode = nullptr) {
  return std::make_shared<const CheckEntry>(
      CheckEntry{std::move(url), std::move(tests), std::move(returncode)});
}

// One item of the work queue `urlq`.
struct CheckRequest {
  // The check-list entry the request checks; never null. A resubmission
  // runs without its entry: it holds one of its own with the failed
  // result's url and tests only, so that nothing the entry alone carries
  // ("returncode") reaches its result.
  EntryRef entry;
  // The main loop's token for the entry's check, shared by this request, the
  // result of its check and every resubmission made from that result: the
  // main loop holds it weakly and sees the entry's check as still queued or
  // running for as long as any of them lives, so that an entry whose check
  // outlasts an iteration is not queued again. Copying it costs an atomic
  // count, never a lock. Null for requests that no main loop queued.
  InFlightToken in_flight = nullptr;

  const std::string& url() const { return entry->url; }
  const JsonRef& tests() const { return entry->tests; }
};

// The content-test outcome: one mark per pattern, 'P' passed or 'F' failed,
// in the order of the entry's "positive" and "negative" arrays.
struct Marks {
  std::string positive;
  std::string negative;
  friend bool operator==(const Marks&, const Marks&) = default;
};

// What stands in a result's rc: an HTTP status (an answer) or a failure word
// (text). The kind, never the value, tells the two apart.
using ReturnCode = std::variant<int, std::string>;

// The rc words of a SOAP result: the SOAP check writes them, the result
// stage grades them. Stored and sent as they are, so they must not change.
inline constexpr const char* SOAP_SUCCESS = "Success";
inline constexpr const char* SOAP_VALUE_ERROR = "Value Error";
inline constexpr const char* SOAP_EXCEPTION = "Exception";

// One item of the result queue `logq`.
struct CheckResult {
  std::string url;
  // The request's tests, which a resubmission takes over.
  JsonRef tests;
  // The request's entry (for a resubmitted check, its own, which has no
  // "returncode"); null for a result that no request made.
  EntryRef item;
  LocalTime start{};
  LocalTime end{};
  ReturnCode rc{0};
  // The marks; nullopt stands for the empty text (no content tests, or the
  // tests failed and rc holds a failure word).
  std::optional<Marks> opt;
  // FLAG_SKIP_PERF_EVENT when the result stage reports a failure whose
  // retries are spent; 0 otherwise.
  int status = 0;
  // For a SOAP check only: the whole entry text (marker, WSDL address,
  // operation and arguments), so that a retry goes back to the SOAP check.
  // Empty for page checks.
  std::string soap_entry;
  // The request's in_flight token, held while the result stage handles the
  // result and passed on to its resubmission.
  InFlightToken in_flight = nullptr;

  bool is_soap() const { return !soap_entry.empty(); }
};

// Whether rc holds a failure word rather than an HTTP status.
inline bool is_failure_word(const ReturnCode& rc) {
  return std::holds_alternative<std::string>(rc);
}

// A first-in, first-out queue, safe for any number of threads putting and
// taking; unbounded unless made with a capacity. put() on an unbounded
// queue never blocks beyond the internal lock; on a bounded one it waits
// while the queue is full, so that putters slow down to the pace of the
// takers instead of memory growing. take() waits with no bound; take_for()
// waits at most the given time. approx_size() takes no lock, so that a
// reader outside the work (a metrics scrape) never holds up a putter or a
// taker.
template <typename T>
class BlockingQueue {
 public:
  // `capacity` items at most; 0 for no bound.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Adds `item` at the end; on a bounded queue, first waits (with no bound)
  // until there is room.
  void put(T item) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (capacity_ != 0) {
        room_.wait(lock, [this] { return items_.size() < capacity_; });
      }
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_relaxed);
    }
    cv_.notify_one();
  }

  T take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    return pop_locked();
  }

  // Returns nullopt when the queue stayed empty for `timeout`, or at once
  // when it is empty after stop_waiting().
  template <typename Rep, typename Period>
  std::optional<T> take_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout,
                 [this] { return !items_.empty() || stop_waiting_; });
    if (items_.empty()) return std::nullopt;
    return pop_locked();
  }

  // As take_for(), but moves every item that waits, up to `max`, to the end
  // of `out` under one lock; returns how many it moved (0 when the wait
  // ended without any).
  template <typename Rep, typename Period>
  std::size_t take_some_for(std::chrono::duration<Rep, Period> timeout,
                            std::size_t max, std::vector<T>& out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout,
                 [this] { return !items_.empty() || stop_waiting_; });
    std::size_t moved = 0;
    while (moved < max && !items_.empty()) {
      out.push_back(pop_locked());
      ++moved;
    }
    if (moved > 1) room_.notify_all();
    return moved;
  }

  // From now on, take_for() and take_some_for() no longer wait: a taker
  // blocked in one returns what there is, or nothing, at once. For a taker
  // that is asked to stop.
  void stop_waiting() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_waiting_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // The size as of the last put or take, without the lock.
  std::size_t approx_size() const {
    return count_.load(std::memory_order_relaxed);
  }

  // Removes every item and returns how many there were.
  std::size_t drop_all() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropped.swap(items_);
      count_.store(0, std::memory_order_relaxed);
    }
    room_.notify_all();
    return dropped.size();
  }

 private:
  T pop_locked() {
    T item = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_relaxed);
    if (capacity_ != 0) room_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;    // an item was put
  std::condition_variable room_;  // an item was taken
  std::deque<T> items_;           // guarded by mu_
  bool stop_waiting_ = false;     // guarded by mu_
  // items_.size(), written under mu_ and read without it.
  std::atomic<std::size_t> count_{0};
};

using WorkQueue = BlockingQueue<CheckRequest>;
using ResultQueue = BlockingQueue<CheckResult>;

// The most results that wait for the result stage: four of its batches.
// While Redis or the event daemon is slow, a worker with a result waits to
// hand it over, so checks slow down instead of results piling up and their
// alerts coming ever later.
inline constexpr std::size_t RESULT_QUEUE_BOUND = 1024;

// The response-time totals `global_stats`. resp_agg and resp_count are only
// touched under one lock, in the two critical sections below.
class GlobalStats {
 public:
  struct Taken {
    double resp_agg = 0.0;
    std::int64_t resp_count = 0;
  };

  // Counts one result: adds its elapsed seconds and 1, in one section.
  void add(double elapsed_seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    resp_agg_ += elapsed_seconds;
    resp_count_ += 1;
  }

  // Reads both totals and resets them to 0.0 and 0, in one section.
  Taken take_and_reset() {
    std::lock_guard<std::mutex> lock(mu_);
    Taken taken{resp_agg_, resp_count_};
    resp_agg_ = 0.0;
    resp_count_ = 0;
    return taken;
  }

 private:
  std::mutex mu_;
  double resp_agg_ = 0.0;        // guarded by mu_
  std::int64_t resp_count_ = 0;  // guarded by mu_
};

}  // namespace corvaned

#endif  // CORVANED_RECORDS_H_
