// Searching a page's text for the patterns of its content tests.
//
// Patterns are PCRE2 in UTF mode with Unicode properties, searched
// unanchored, with PCRE2's match limit (its default, 10 million, which it
// counts afresh at every position of the text that a match may start from)
// and at most 64 MiB of backtracking positions per search.
//
// PCRE2's own limits bound the work at one start position, not the search:
// a pattern such as "(<p>[^<]*</p>\s*)+$" scans the rest of the page from
// every "<p>", and over a page of 600 kB that took two minutes, a worker
// lost to a single site. So all the searches of one check share a
// SearchBudget of wall-clock time. PCRE2 calls back at each start position
// it tries; once the budget is spent, the search ends with an error. The
// call-back changes no result: it is a "(?C)" put before the pattern's
// first item, and a pattern whose compiled form it would change in any way
// that guides the search (first and last code unit, start bitmap, minimum
// length, anchoring) is searched as written, with PCRE2's limits alone.
//
// Thread safety: any number of threads may search at once. Compiled
// patterns are cached per thread, at most PATTERN_CACHE_CAPACITY of them:
// the one used longest ago goes first, so the patterns of check-lists long
// gone don't pile up. A SearchBudget belongs to one check.
#ifndef CORVANED_PATTERN_SEARCH_H_
#define CORVANED_PATTERN_SEARCH_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace corvaned {

// The most compiled patterns that one thread keeps. A check-list with more
// distinct patterns than this compiles some of them again when their turn
// comes round.
inline constexpr std::size_t PATTERN_CACHE_CAPACITY = 4096;

// The wall-clock time that the content tests of one check may search for,
// all patterns together.
inline constexpr std::chrono::seconds SEARCH_TIME_LIMIT{10};

// Wall-clock time that searches draw on, counted from construction.
class SearchBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SearchBudget(Clock::duration limit = SEARCH_TIME_LIMIT)
      : limit_(limit), deadline_(Clock::now() + limit) {}

  bool spent() const { return Clock::now() >= deadline_; }
  Clock::duration limit() const { return limit_; }

 private:
  Clock::duration limit_;
  Clock::time_point deadline_;
};

// Whether `pattern` matches anywhere in `text` (a match of zero length
// counts). `text_is_utf8`: the caller has found `text` well-formed, so
// PCRE2 need not check it again; text that is not is left to PCRE2's own
// check, which makes it an error rather than a crash.
//
// Throws CheckFailure (check_failure.h): "InvalidPattern" when PCRE2
// rejects the pattern (the same message every time), "PatternMatchError"
// when the search fails: text that is not UTF-8, a limit of PCRE2's
// reached, or `budget` spent, before the search or during it.
bool pattern_found(const std::string& pattern, const std::string& text,
                   bool text_is_utf8, const SearchBudget& budget);

}  // namespace corvaned

#endif  // CORVANED_PATTERN_SEARCH_H_
