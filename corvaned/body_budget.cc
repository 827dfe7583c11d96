/*
 * Counts the bytes that shares take from a common total and makes a thread wait while its growth
 * doesn't fit. A share's resize() goes through its budget, which lowers the count at once or, for
 * growth without room, queues a request. The thread that gives bytes back also grants what now
 * fits, then wakes the waiters.
 */
#include "corvaned/body_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvaned {

BodyBudget::BodyBudget(std::size_t total_bytes, std::size_t largest_hold)
    : total_(total_bytes), largest_(std::min(largest_hold, total_bytes)) {}

BodyBudget::~BodyBudget() = default;

std::size_t BodyBudget::bytes_in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool BodyBudget::is_oldest(const BodyHold& hold) const {
  return hold.listed_ && hold.holder_ == holders_.begin();
}

// The invariant that keeps every wait finite: while anyone holds bytes,
// the room left is enough for the oldest holder to grow to largest_.
bool BodyBudget::fits(const Request& request) const {
  if (used_ + request.extra > total_) return false;
  if (holders_.empty() || is_oldest(*request.hold)) return true;
  // Can't wrap, since resize() caps each share at largest_. With a total of 100, largest_ 40 and
  // three shares of 30, a newcomer asking for 10 needs 90 + 10 + (40 - 30) = 110 and waits.
  const std::size_t kept_for_oldest = largest_ - holders_.front().bytes;
  return used_ + request.extra + kept_for_oldest <= total_;
}

void BodyBudget::grant(Request& request) {
  BodyHold& hold = *request.hold;
  if (!hold.listed_) {
    // Appending keeps the list in order of age, and list iterators stay valid while other holders
    // come and go.
    hold.holder_ = holders_.insert(holders_.end(), Holder{});
    hold.listed_ = true;
  }
  hold.holder_->bytes += request.extra;
  used_ += request.extra;
  request.granted = true;
}

// Grants waiting requests while one fits: the oldest holder's first, then
// the others in the order they came. Returns whether any was granted.
bool BodyBudget::grant_waiting() {
  bool any = false;
  for (;;) {
    // A waiting holder becomes the oldest once those before it leave, so its request may stand
    // anywhere in the queue.
    const auto oldest =
        std::find_if(requests_.begin(), requests_.end(),
                     [this](const Request* r) { return is_oldest(*r->hold); });
    auto next = requests_.end();
    if (oldest != requests_.end() && fits(**oldest)) {
      next = oldest;
    } else if (!requests_.empty() && fits(*requests_.front())) {
      next = requests_.begin();
    }
    if (next == requests_.end()) return any;
    grant(**next);
    requests_.erase(next);
    any = true;
  }
}

void BodyBudget::resize(BodyHold& hold, std::size_t bytes) {
  bytes = std::min(bytes, largest_);
  std::unique_lock<std::mutex> lock(mu_);
  const std::size_t now = hold.listed_ ? hold.holder_->bytes : 0;
  if (bytes <= now) {
    used_ -= now - bytes;
    if (bytes == 0 && hold.listed_) {
      holders_.erase(hold.holder_);
      hold.listed_ = false;
    } else if (hold.listed_) {
      hold.holder_->bytes = bytes;
    }
    hold.bytes_ = bytes;
    if (grant_waiting()) granted_.notify_all();
    return;
  }
  Request request{&hold, bytes - now};
  // A newcomer queues even when its request would fit, so small requests can't starve a large one.
  if ((requests_.empty() || is_oldest(hold)) && fits(request)) {
    grant(request);
  } else {
    // The request lives on this stack; grant_waiting() unlinks it under the lock before the wait
    // can end.
    requests_.push_back(&request);
    granted_.wait(lock, [&request] { return request.granted; });
  }
  hold.bytes_ = bytes;
}

// Clearing the source's listed_ keeps its destructor from giving the same bytes back again.
BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(other.budget_),
      holder_(other.holder_),
      listed_(std::exchange(other.listed_, false)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    // Must run before budget_ changes, as the old bytes belong to the old budget.
    resize(0);
    budget_ = other.budget_;
    holder_ = other.holder_;
    listed_ = std::exchange(other.listed_, false);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::size_t BodyHold::largest_bytes() const {
  if (budget_ == nullptr) return std::numeric_limits<std::size_t>::max();
  return budget_->largest_hold();
}

void BodyHold::resize(std::size_t bytes) {
  if (budget_ == nullptr) return;
  if (bytes == 0 && !listed_) return;
  budget_->resize(*this, bytes);
}

}  // namespace corvaned
