/*
 * Keeps one small entry per URL and a pool of rc texts that the entries name by number. Setting a
 * text interns it: a text already pooled gives its number, a new one takes a freed number or the
 * next unused one. Nothing counts how many entries name a text, so one that falls out of use stays
 * pooled until keep_only(), after erasing entries, finds enough texts to be worth a sweep.
 */
#include "corvaned/rc_memory.h"

#include <iterator>

namespace corvaned {
namespace {

// An entry is one allocation of the map's with its URL: with 24 bytes of
// its own, the node takes glibc's 80-byte chunk.
static_assert(sizeof(void*) != 8 || sizeof(RcMemory::Entry) == 24);

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

// Texts are dropped once there are this many more than were named at the
// last drop, and twice as many: the texts of checks are a few hundred at
// most, and a drop walks every entry.
constexpr std::size_t TEXTS_BEFORE_DROP = 1024;

}  // namespace

const std::string& RcMemory::Entry::listed_as(const std::string& url) const {
  // set_listed_as() never leaves both the held text and the flag set, so the order of these tests
  // doesn't matter.
  if (listed_apart_) return *listed_apart_;
  return listed_as_url_ ? url : empty_text();
}

void RcMemory::Entry::set_listed_as(const std::string& url,
                                    const std::string& text) {
  listed_as_url_ = text == url;
  if (listed_as_url_ || text.empty()) {
    listed_apart_.reset();
  } else if (!listed_apart_ || *listed_apart_ != text) {
    listed_apart_ = std::make_unique<const std::string>(text);
  }
}

std::pair<RcMemory::Entry&, bool> RcMemory::find_or_make(
    const std::string& url) {
  const auto [at, made] = by_url_.try_emplace(url);
  return {at->second, made};
}

const std::string& RcMemory::rc(const Entry& entry) const {
  return entry.rc_ == Entry::NO_TEXT ? empty_text() : text(entry.rc_);
}

void RcMemory::set_rc(Entry& entry, const std::string& text) {
  // An empty text over NO_TEXT changes nothing; over "200" it is interned under a number of its
  // own, and rc() reads empty either way.
  if (rc(entry) != text) entry.rc_ = intern(text);
}

const std::string* RcMemory::announced_rc(const Entry& entry) const {
  return entry.announced_rc_ == Entry::NO_TEXT ? nullptr
                                               : &text(entry.announced_rc_);
}

void RcMemory::set_announced_rc(Entry& entry,
                                const std::optional<std::string>& text) {
  if (!text) {
    entry.announced_rc_ = Entry::NO_TEXT;
    return;
  }
  const std::string* now = announced_rc(entry);
  // Unknown is not the same as empty here: an empty text set over null is interned, so that it
  // reads back as known.
  if (now == nullptr || *now != *text) entry.announced_rc_ = intern(*text);
}

std::vector<std::string> RcMemory::keep_only(const ListedUrls::Set& listed) {
  std::vector<std::string> owed_urls;
  std::erase_if(by_url_, [&listed, &owed_urls](const auto& item) {
    const Entry& e = item.second;
    if (listed.contains(e.listed_as(item.first))) return false;
    if (e.change_owed || e.owed_sync() != OwedSync::kAgrees) {
      // Copies the URL, as returning true destroys the key.
      owed_urls.push_back(item.first);
    }
    return true;
  });
  // With 300 texts kept by the last drop, the next comes at 2 * 300 + 1024 = 1624.
  if (ids_.size() >= 2 * texts_kept_ + TEXTS_BEFORE_DROP) {
    drop_unnamed_texts();
  }
  return owed_urls;
}

RcMemory::TextId RcMemory::intern(const std::string& text) {
  const auto found = ids_.find(text);
  if (found != ids_.end()) return found->second;
  TextId id = Entry::NO_TEXT;
  if (free_ids_.empty()) {
    texts_.push_back(nullptr);
    // Taken after the push, so numbers start at 1 and 0 stays free for NO_TEXT.
    id = static_cast<TextId>(texts_.size());
  } else {
    id = free_ids_.back();
    free_ids_.pop_back();
  }
  const auto made = ids_.try_emplace(text, id).first;
  texts_[id - 1] = &made->first;
  return id;
}

void RcMemory::drop_unnamed_texts() {
  // One slot more than there are texts, so that NO_TEXT can be marked like any number.
  std::vector<bool> named(texts_.size() + 1, false);
  for (const auto& [url, entry] : by_url_) {
    named[entry.rc_] = true;
    named[entry.announced_rc_] = true;
  }
  for (auto at = ids_.begin(); at != ids_.end();) {
    const TextId id = at->second;
    if (named[id]) {
      ++at;
      continue;
    }
    texts_[id - 1] = nullptr;
    // No entry names this number now, so intern() can give it to another text without changing
    // what an entry reads.
    free_ids_.push_back(id);
    at = ids_.erase(at);
  }
  texts_kept_ = ids_.size();
}

}  // namespace corvaned
