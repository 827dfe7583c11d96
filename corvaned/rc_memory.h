// What the result stage remembers of each URL it reported, so that a state
// change is seen while Redis can't answer and is not lost while the event
// daemon can't take it.
//
// A check-list may hold a million URLs, so an entry is kept small: the rc
// texts a URL can have are few (HTTP statuses, failure words, SOAP words),
// and each distinct one is held once by the memory, the entries naming it
// by number; the check-list text is held only when it differs from the URL,
// which only a SOAP check's does.
//
// Not thread safe: the result-stage thread alone uses it. Never blocks.
#ifndef CORVANED_RC_MEMORY_H_
#define CORVANED_RC_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvaned/listed_urls.h"

namespace corvaned {

class RcMemory {
 public:
  // Whether Redis's owed-change key for the URL (owed_change.h) agrees with
  // what is remembered here.
  enum class OwedSync : std::uint8_t {
    kUnread,  // not read yet since the URL was first seen: it may hold a
              // change owed by an earlier run of the daemon
    kAgrees,  // holds the owed change remembered here, or none when none is
    kStale,   // differs: written again with the URL's next result
  };

  // One URL's entry. Its rc texts are read and set through the memory that
  // holds it (rc(), announced_rc()), as it only holds their numbers there.
  class Entry {
   public:
    Entry() = default;

    // The check-list "url" text the URL's results come from, for forgetting
    // the entry once that text has left the list; empty until the URL's
    // first result is evaluated, or an owed change read from Redis names
    // it. `url` is the entry's URL: the text is held apart only when it
    // differs from that.
    const std::string& listed_as(const std::string& url) const;
    void set_listed_as(const std::string& url, const std::string& text);

    OwedSync owed_sync() const { return static_cast<OwedSync>(owed_sync_); }
    void set_owed_sync(OwedSync sync) {
      owed_sync_ = static_cast<std::uint8_t>(sync);
    }

   private:
    friend class RcMemory;
    // The number of a text in the memory's texts, or NO_TEXT.
    using TextId = std::uint32_t;
    static constexpr TextId NO_TEXT = 0;

    // The check-list text when it is neither empty nor the URL.
    std::unique_ptr<const std::string> listed_apart_;
    // The rc text of the URL's last record (NO_TEXT: empty).
    TextId rc_ = NO_TEXT;
    // What the event daemon last learned of the URL (NO_TEXT: not known).
    TextId announced_rc_ = NO_TEXT;

    // The flags last, in one byte: an entry takes 24 bytes.
   public:
    // `unsaved` while Redis holds an older record than the one whose rc
    // is remembered (its SET failed).
    bool unsaved : 1 = false;
    // A state change whose event was dropped; what the event daemon last
    // learned of the URL is announced_rc(). Kept in Redis too, as
    // owed_sync() says.
    bool change_owed : 1 = false;
    // A state-change event of the URL went out while owed_sync() was
    // kUnread: a change that Redis still holds as owed was reported since.
    bool announced_unread : 1 = false;

   private:
    // An OwedSync.
    std::uint8_t owed_sync_ : 2 = static_cast<std::uint8_t>(OwedSync::kUnread);
    // The check-list text is the URL.
    bool listed_as_url_ : 1 = false;
  };

  RcMemory() = default;
  // Moving keeps every entry's and text's address; copies would not, and
  // are not needed.
  RcMemory(RcMemory&&) = default;
  RcMemory& operator=(RcMemory&&) = default;
  RcMemory(const RcMemory&) = delete;
  RcMemory& operator=(const RcMemory&) = delete;

  // The entry of `url`, made now (all empty and unread) when there was
  // none, and whether it was made. The entry and its URL stay where they
  // are until keep_only() forgets the URL.
  std::pair<Entry&, bool> find_or_make(const std::string& url);

  // How many URLs are remembered.
  std::size_t size() const { return by_url_.size(); }

  // The rc text of the URL's last record; empty when none was set.
  const std::string& rc(const Entry& entry) const;
  void set_rc(Entry& entry, const std::string& text);

  // What the event daemon last learned of the URL; null when not known.
  // The text lives until keep_only() runs.
  const std::string* announced_rc(const Entry& entry) const;
  void set_announced_rc(Entry& entry, const std::optional<std::string>& text);

  // Forgets every URL whose check-list text is not in `listed`. Returns
  // those of the forgotten URLs for which Redis may hold an owed change.
  // Drops the rc texts that no entry names any more once there are many of
  // them (texts from Redis are not bounded); an entry's texts stay as they
  // were.
  std::vector<std::string> keep_only(const ListedUrls::Set& listed);

  // For tests: how many distinct rc texts are held.
  std::size_t texts_held() const { return ids_.size(); }

 private:
  using TextId = Entry::TextId;
  // The text with number `id` (not NO_TEXT).
  const std::string& text(TextId id) const { return *texts_[id - 1]; }
  TextId intern(const std::string& text);
  // Drops every text that no entry names.
  void drop_unnamed_texts();

  std::unordered_map<std::string, Entry> by_url_;
  // Each distinct text once, with its number; the texts stay put while the
  // map grows. texts_[id - 1] is the text of number `id`, or null while
  // the number is free (listed in free_ids_).
  std::unordered_map<std::string, TextId> ids_;
  std::vector<const std::string*> texts_;
  std::vector<TextId> free_ids_;
  // How many texts were held after the last drop_unnamed_texts().
  std::size_t texts_kept_ = 0;
};

}  // namespace corvaned

#endif  // CORVANED_RC_MEMORY_H_
