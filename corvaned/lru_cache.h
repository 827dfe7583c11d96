// A map from texts to values that holds at most a fixed number of entries:
// adding one more drops the entry used longest ago. The daemon keeps things
// per thread that are expensive to make (SOAP clients, compiled patterns)
// keyed by texts from the check-list; over months of check-list changes,
// keys that left the list must not pile up, while the keys in use stay.
//
// Thread safety: none; each cache belongs to one thread.
// Ownership: the cache owns its keys and values. A reference that find() or
// insert() returns stays valid until the entry is dropped, which only a
// later insert() does.
#ifndef CORVANED_LRU_CACHE_H_
#define CORVANED_LRU_CACHE_H_

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvaned {

template <typename Value>
class LruCache {
 public:
  // `capacity`: the most entries held; at least one is always kept.
  explicit LruCache(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value for `key`, which becomes the most recently used; nullptr
  // when there is none.
  Value* find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // Stores `value` for `key` (replacing a value already there) as the most
  // recently used, first dropping the least recently used entry when the
  // cache is full. Returns the stored value. Raises nothing but
  // std::bad_alloc, which leaves the cache as it was, apart from an entry
  // that may have been dropped.
  Value& insert(std::string key, Value value) {
    if (Value* held = find(key)) {
      *held = std::move(value);
      return *held;
    }
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    try {
      index_.emplace(entries_.front().first, entries_.begin());
    } catch (...) {
      entries_.pop_front();
      throw;
    }
    return entries_.front().second;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;

  const std::size_t capacity_;
  Entries entries_;  // most recently used first
  // Views into the keys of entries_, whose nodes never move.
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace corvaned

#endif  // CORVANED_LRU_CACHE_H_
