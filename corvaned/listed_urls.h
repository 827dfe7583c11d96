// The "url" texts of the latest check-list, published by the main loop at
// every iteration for the result stage, which forgets what it remembers of
// a URL once the URL has left the list. Without it that memory would grow
// with every URL ever checked, over years.
//
// Thread safety: publish() and latest() may be called from any thread; a
// reader gets a whole set, never a half-written one.
#ifndef CORVANED_LISTED_URLS_H_
#define CORVANED_LISTED_URLS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace corvaned {

class ListedUrls {
 public:
  using Set = std::unordered_set<std::string>;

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
