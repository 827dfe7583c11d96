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
// SearchBudget of CPU time: the time that the checking thread spends
// running, which other threads, a busy machine, or a wait for the processor
// hardly change, where wall-clock time grew fourfold under load and made one
// page pass and fail by turns. PCRE2 calls back at each start position it
// tries; once the budget is spent, the search ends with an error whose text
// is one and the same whichever pattern, and wherever in the page, the
// search stood. The call-back changes no result: it is a "(?C)" put before
// the pattern's first item, and a pattern whose compiled form it would
// change in any way that guides the search (first and last code unit,
// start bitmap, minimum length, anchoring) is searched as written, with
// PCRE2's limits alone.
//
// Why not a count of PCRE2's own work, which no clock could sway: PCRE2
// counts steps afresh at each start position and reports none of them,
// and a repeat that needs no backtracking (possessive, or made so by PCRE2,
// as in "\w+[;!]") scans any length of text in one step. That pattern tries
// each position of a 20 kB word in two steps and takes 0.7 s of CPU; over
// 5 MB it would take hours, so no budget of steps both lets ordinary pages
// pass and stops it. CPU time is not exact either: under a fourfold load a
// search took up to a sixth more of it. A page that needs close to the
// whole budget may still pass and fail by turns; any other gives the same
// result and the same text every time.
//
// Thread safety: any number of threads may search at once. Compiled
// patterns are cached per thread, at most PATTERN_CACHE_CAPACITY of them:
// the one used longest ago goes first, so the patterns of check-lists long
// gone don't pile up. A SearchBudget belongs to one check, and to the thread
// that made it: it counts that thread's CPU time.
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

// The CPU time that the content tests of one check may search for, all
// patterns together. Searches that would take hours over a 5 MB page
// ("<p>.*</table>", "\w+[;!]") end after 10.4 to 11.3 s of CPU time (28 to
// 33 s of wall-clock time on two cores shared with eight busy threads): the
// budget is read at every 16th start position at most, and one start
// position may cost PCRE2's match limit or a scan of the whole page.
inline constexpr std::chrono::seconds SEARCH_CPU_TIME_LIMIT{10};

// CPU time that searches draw on, counted from construction.
class SearchBudget {
 public:
  using Duration = std::chrono::nanoseconds;
  // Reads a clock of CPU time. The default reads that of the calling
  // thread; tests pass a clock of their own.
  using CpuClock = Duration (*)();

  // Reads the calling thread's CPU time.
  static Duration thread_cpu_time();

  explicit SearchBudget(Duration limit = SEARCH_CPU_TIME_LIMIT,
                        CpuClock clock = thread_cpu_time)
      : limit_(limit), clock_(clock), deadline_(clock() + limit) {}

  // Reads the clock: call it from the thread that made the budget. A read
  // of a thread's CPU time is a system call (a few microseconds in a
  // container), so searches call this sparingly.
  bool spent() const { return clock_() >= deadline_; }
  Duration limit() const { return limit_; }

 private:
  Duration limit_;
  CpuClock clock_;
  Duration deadline_;
};

// Whether `pattern` matches anywhere in `text` (a match of zero length
// counts). `text_is_utf8`: the caller has found `text` well-formed, so
// PCRE2 need not check it again; text that is not is left to PCRE2's own
// check, which makes it an error rather than a crash.
//
// Throws CheckFailure (check_failure.h): "InvalidPattern" when PCRE2
// rejects the pattern (the same message every time), "PatternMatchError"
// when the search fails: text that is not UTF-8 or a limit of PCRE2's
// reached (naming the pattern), or `budget` spent, before the search or
// during it, with a message that names only the limit ("search CPU time
// limit of 10 s per check exceeded"), the same whichever search spent it.
bool pattern_found(const std::string& pattern, const std::string& text,
                   bool text_is_utf8, const SearchBudget& budget);

}  // namespace corvaned

#endif  // CORVANED_PATTERN_SEARCH_H_
