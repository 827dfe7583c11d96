#include "corvaned/pattern_search.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "corvaned/check_failure.h"
#include "corvaned/failure_words.h"
#include "corvaned/lru_cache.h"

namespace corvaned {
namespace {

struct Pcre2CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct Pcre2MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct Pcre2MatchContextDeleter {
  void operator()(pcre2_match_context* context) const {
    pcre2_match_context_free(context);
  }
};
using CodePtr = std::unique_ptr<pcre2_code, Pcre2CodeDeleter>;

constexpr std::uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_UCP;

// PCRE2 keeps a search's backtracking positions on the heap, with no
// bound of its own worth the name (20 GB): a group repeated over a large
// page, as in "(a|b)*c" over 10 MB of "a", took 2.5 GB before the match
// limit ended the search, and more with every group in the pattern.
constexpr std::uint32_t SEARCH_HEAP_LIMIT_KIB = 64 * 1024;

// The wall clock is read at every 16th start position: a start position
// costs at most PCRE2's match limit (about a quarter of a second at worst)
// or a scan of the page, and reading the clock at each would slow down
// searches that try every position of a large page by a third.
constexpr unsigned CLOCK_EVERY = 16;

// The budget's CPU clock is read once this much wall-clock time has gone
// by since its last reading: a read is a system call, some microseconds,
// that at every 16th start position would slow searches down several
// times, and the budget may be overrun by this much at most.
constexpr std::chrono::milliseconds CPU_CLOCK_EVERY{10};

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) {
    return fmt::format("error {}", code);
  }
  return reinterpret_cast<const char*>(buf);
}

CodePtr compile(std::string_view pattern, int& error_code,
                PCRE2_SIZE& error_offset) {
  return CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                               pattern.size(), COMPILE_OPTIONS, &error_code,
                               &error_offset, nullptr));
}

// Where a callout can go: after the "(*UTF)", "(*LIMIT_MATCH=100)" and the
// like that may only open a pattern.
std::size_t after_opening_settings(std::string_view pattern) {
  std::size_t at = 0;
  while (pattern.substr(at, 2) == "(*") {
    std::size_t i = at + 2;
    const std::size_t name_start = i;
    while (i < pattern.size() &&
           ((pattern[i] >= 'A' && pattern[i] <= 'Z') || pattern[i] == '_')) {
      ++i;
    }
    if (i == name_start) break;
    if (i < pattern.size() && pattern[i] == '=') {
      const std::size_t digits_start = ++i;
      while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9') ++i;
      if (i == digits_start) break;
    }
    if (i >= pattern.size() || pattern[i] != ')') break;
    at = i + 1;
  }
  return at;
}

template <typename T>
T info(const pcre2_code* code, std::uint32_t what) {
  T value{};
  if (pcre2_pattern_info(code, what, &value) != 0) return T{};
  return value;
}

// Whether two compiled forms of one pattern lead a search alike: the same
// options and the same guides that PCRE2 skips start positions by.
bool search_alike(const pcre2_code* a, const pcre2_code* b) {
  for (const std::uint32_t what :
       {PCRE2_INFO_ALLOPTIONS, PCRE2_INFO_ARGOPTIONS, PCRE2_INFO_BSR,
        PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT,
        PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT, PCRE2_INFO_MATCHEMPTY,
        PCRE2_INFO_MATCHLIMIT, PCRE2_INFO_DEPTHLIMIT, PCRE2_INFO_HEAPLIMIT,
        PCRE2_INFO_MAXLOOKBEHIND, PCRE2_INFO_MINLENGTH, PCRE2_INFO_NEWLINE}) {
    std::uint32_t va = 0;
    std::uint32_t vb = 0;
    const int ra = pcre2_pattern_info(a, what, &va);
    const int rb = pcre2_pattern_info(b, what, &vb);
    if (ra != rb || va != vb) return false;
  }
  const auto* bitmap_a = info<const std::uint8_t*>(a, PCRE2_INFO_FIRSTBITMAP);
  const auto* bitmap_b = info<const std::uint8_t*>(b, PCRE2_INFO_FIRSTBITMAP);
  if ((bitmap_a == nullptr) != (bitmap_b == nullptr)) return false;
  return bitmap_a == nullptr || std::memcmp(bitmap_a, bitmap_b, 32) == 0;
}

// Compiled patterns of one thread, keyed by their text. A pattern that
// does not compile is kept with its error, so that it fails alike every
// time without being compiled again.
class PatternCache {
 public:
  struct Entry {
    CodePtr code;  // with the start-position callout where it could go
    std::string error;
  };

  const Entry& get(const std::string& pattern) {
    if (const Entry* held = entries_.find(pattern)) return *held;
    Entry entry;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    entry.code = compile(pattern, error_code, error_offset);
    if (!entry.code) {
      entry.error =
          fmt::format("{} at offset {} in '{}'", pcre2_error_text(error_code),
                      error_offset, pattern);
    } else {
      std::string with_callout = pattern;
      with_callout.insert(after_opening_settings(pattern), "(?C)");
      CodePtr counted = compile(with_callout, error_code, error_offset);
      if (counted && search_alike(entry.code.get(), counted.get())) {
        entry.code = std::move(counted);
      }
    }
    return entries_.insert(pattern, std::move(entry));
  }

  pcre2_match_context* match_context() {
    if (!match_context_) {
      match_context_.reset(pcre2_match_context_create(nullptr));
      if (!match_context_) throw std::bad_alloc();
      pcre2_set_heap_limit(match_context_.get(), SEARCH_HEAP_LIMIT_KIB);
    }
    return match_context_.get();
  }

 private:
  LruCache<Entry> entries_{PATTERN_CACHE_CAPACITY};
  std::unique_ptr<pcre2_match_context, Pcre2MatchContextDeleter> match_context_;
};

struct CalloutState {
  const SearchBudget* budget;
  std::chrono::steady_clock::time_point next_cpu_read;
  unsigned count = 0;
  bool spent = false;
};

int at_start_position(pcre2_callout_block* /*block*/, void* data) {
  auto* state = static_cast<CalloutState*>(data);
  if (++state->count % CLOCK_EVERY != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now < state->next_cpu_read) return 0;
  state->next_cpu_read = now + CPU_CLOCK_EVERY;
  if (!state->budget->spent()) return 0;
  state->spent = true;
  return PCRE2_ERROR_CALLOUT;
}

// Names the limit alone: which search ran out, and where, depends on how
// much CPU time the ones before it took, and a check whose text changed
// with that would raise an alert for nothing.
std::string cpu_time_limit_message(const SearchBudget& budget) {
  const double seconds = std::chrono::duration<double>(budget.limit()).count();
  return fmt::format("search CPU time limit of {:g} s per check exceeded",
                     seconds);
}

}  // namespace

SearchBudget::Duration SearchBudget::thread_cpu_time() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "clock_gettime(CLOCK_THREAD_CPUTIME_ID)");
  }
  return std::chrono::seconds(now.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec);
}

bool pattern_found(const std::string& pattern, const std::string& text,
                   bool text_is_utf8, const SearchBudget& budget) {
  thread_local PatternCache cache;
  const PatternCache::Entry& entry = cache.get(pattern);
  if (!entry.code) throw CheckFailure(INVALID_PATTERN, entry.error);
  if (budget.spent()) {
    throw CheckFailure(PATTERN_MATCH_ERROR, cpu_time_limit_message(budget));
  }
  // Made for this search alone: PCRE2 keeps its backtracking frames (20 KiB
  // and up) in the match data, and a thousand idle workers each holding
  // theirs would cost more memory than the searches themselves.
  // One pair is enough: only whether a match exists matters.
  const std::unique_ptr<pcre2_match_data, Pcre2MatchDataDeleter> match_data(
      pcre2_match_data_create(1, nullptr));
  if (!match_data) throw std::bad_alloc();
  CalloutState state{&budget,
                     std::chrono::steady_clock::now() + CPU_CLOCK_EVERY};
  pcre2_match_context* context = cache.match_context();
  pcre2_set_callout(context, at_start_position, &state);
  const int rc = pcre2_match(
      entry.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
      0, text_is_utf8 ? PCRE2_NO_UTF_CHECK : 0, match_data.get(), context);
  pcre2_set_callout(context, nullptr, nullptr);
  if (rc >= 0) return true;  // 0: a match that the one pair can't hold
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (state.spent) {
    throw CheckFailure(PATTERN_MATCH_ERROR, cpu_time_limit_message(budget));
  }
  throw CheckFailure(PATTERN_MATCH_ERROR,
                     fmt::format("{} in '{}'", pcre2_error_text(rc), pattern));
}

}  // namespace corvaned
