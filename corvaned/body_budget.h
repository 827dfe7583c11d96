// A bound on the bytes that answer bodies hold in the whole process, so
// that many workers fetching large pages at once can't take more memory
// than the operator planned for. Each body takes a share of the budget (a
// BodyHold) before it allocates, and gives it back when it is dropped; a
// share that would pass the bound waits until others give back enough.
//
// Shares grow while they are held, so holders that all waited for room
// would wait for each other forever. The budget prevents that by always
// keeping room for its oldest holder to grow to `largest_hold`: that holder
// never waits, so it ends its check and gives its bytes back, and the next
// one becomes the oldest. Every other request is granted only when that
// room stays free, and in the order the requests came. No share counts
// more than `largest_hold`, which is at most the whole budget, so a single
// body larger than the budget still proceeds, once it is alone.
//
// Threads: any number of threads may share a budget; one BodyHold is used
// by one thread at a time. Waiting holds no lock (the budget's own is
// released while waiting) and has no time limit: it lasts until holders
// that do not wait give back enough, which they do when their checks end.
// A thread must not wait for a share while it holds another of the same
// budget, or it may wait for itself.
#ifndef CORVANED_BODY_BUDGET_H_
#define CORVANED_BODY_BUDGET_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>

namespace corvaned {

class BodyHold;

class BodyBudget {
 public:
  // A budget of `total_bytes`, in which no share counts more than
  // `largest_hold` (taken as total_bytes when larger).
  BodyBudget(std::size_t total_bytes, std::size_t largest_hold);
  // Every share of the budget must be gone first.
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t total_bytes() const { return total_; }
  std::size_t largest_hold() const { return largest_; }
  // The bytes that all shares count now.
  std::size_t bytes_in_use() const;
  // The requests that wait for room now.
  std::size_t waiting() const;

 private:
  friend class BodyHold;
  // One share that counts bytes, in the order the shares began to.
  struct Holder {
    std::size_t bytes = 0;
  };
  using Holders = std::list<Holder>;
  // A request that waits for room: `extra` more bytes for `hold`.
  struct Request {
    BodyHold* hold;
    std::size_t extra;
    bool granted = false;
  };

  void resize(BodyHold& hold, std::size_t bytes);
  // These need mu_ held.
  bool is_oldest(const BodyHold& hold) const;
  bool fits(const Request& request) const;
  void grant(Request& request);
  bool grant_waiting();

  // Constant after construction.
  const std::size_t total_;
  const std::size_t largest_;

  mutable std::mutex mu_;
  std::condition_variable granted_;
  // Guarded by mu_.
  std::size_t used_ = 0;
  Holders holders_;                // oldest first
  std::deque<Request*> requests_;  // first come first
};

// One body's share of a budget: a count of bytes that it holds from the
// budget, given back when the share is dropped. Move-only. A share made
// without a budget counts nothing and never waits.
class BodyHold {
 public:
  BodyHold() = default;
  // A share of `budget` (none when nullptr) that counts nothing yet. The
  // budget must outlive the share.
  explicit BodyHold(BodyBudget* budget) : budget_(budget) {}
  ~BodyHold() { resize(0); }
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;

  // Makes the share count `bytes`, or the budget's largest_hold when that
  // is less. Giving bytes back is at once; taking more blocks until the
  // budget has room (see the class comment). Raises nothing.
  void resize(std::size_t bytes);
  // The bytes the share counts.
  std::size_t bytes() const { return bytes_; }
  // The most the share can count: its budget's largest_hold, or no bound
  // without a budget. resize() counts a larger request as this much.
  std::size_t largest_bytes() const;

 private:
  friend class BodyBudget;

  BodyBudget* budget_ = nullptr;
  // Set by the budget under its lock while the owner waits in resize().
  BodyBudget::Holders::iterator holder_;
  bool listed_ = false;  // holder_ is in the budget's holders
  std::size_t bytes_ = 0;
};

}  // namespace corvaned

#endif  // CORVANED_BODY_BUDGET_H_
