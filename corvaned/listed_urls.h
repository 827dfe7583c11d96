// The "url" texts of the latest check-list, published by the main loop at
// every iteration for the result stage, which forgets what it remembers of
// a URL once the URL has left the list. Without it that memory would grow
// with every URL ever checked, over years.
//
// Thread safety: publish() and latest() may be called from any thread; a
// reader gets a whole set, never a half-written one.
#ifndef CORVANED_LISTED_URLS_H_
#define CORVANED_LISTED_URLS_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvaned/records.h"

namespace corvaned {

// A set of "url" texts, held by the entries they come from, so that a list
// of a million entries costs a pointer per entry here and no copy of a URL.
// Immutable once made; any thread may read it.
class ListedSet {
 public:
  ListedSet() = default;
  // `entries` sorted by url, each url once.
  static ListedSet of_sorted(std::vector<EntryRef> entries) {
    ListedSet set;
    set.entries_ = std::move(entries);
    return set;
  }
  // Makes entries of its own: for callers that have only the texts.
  ListedSet(std::initializer_list<std::string> urls)
      : ListedSet(std::vector<std::string>(urls)) {}
  explicit ListedSet(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) entries_.push_back(make_entry(url));
    std::sort(entries_.begin(), entries_.end(), by_url);
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [](const EntryRef& a, const EntryRef& b) {
                                 return a->url == b->url;
                               }),
                   entries_.end());
  }

  bool contains(std::string_view url) const {
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), url,
        [](const EntryRef& e, std::string_view u) { return e->url < u; });
    return it != entries_.end() && (*it)->url == url;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  static bool by_url(const EntryRef& a, const EntryRef& b) {
    return a->url < b->url;
  }
  std::vector<EntryRef> entries_;
};

class ListedUrls {
 public:
  using Set = ListedSet;

  void publish(Set urls) {
    auto shared = std::make_shared<const Set>(std::move(urls));
    std::lock_guard<std::mutex> lock(mu_);
    urls_ = std::move(shared);
    ++version_;
  }

  // The latest set, null before the first publish, and its version, which
  // grows by one with every publish.
  std::pair<std::shared_ptr<const Set>, std::uint64_t> latest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {urls_, version_};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Set> urls_;  // guarded by mu_
  std::uint64_t version_ = 0;        // guarded by mu_
};

}  // namespace corvaned

#endif  // CORVANED_LISTED_URLS_H_
