// The check-list file: a JSON document read again at every iteration.
//
// Thread safety: the function here is pure apart from reading the file; the
// main thread calls it. The entries it reads are immutable and may be
// shared read-only across threads.
#ifndef CORVANED_CHECK_LIST_H_
#define CORVANED_CHECK_LIST_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvaned/records.h"

namespace corvaned {

// What the daemon prints when the file can't be read or parsed. Fixed text,
// the function name in it included: operators' tooling matches it. Do not
// correct.
inline constexpr const char* LOAD_FAILURE_MESSAGE =
    "load_maskel_file(): Unable to read/parse the given file.";

// The deepest nesting of arrays and objects that a check-list may have. A
// real list needs five levels; serialising or copying a parsed value
// recurses once per level, so a deeper document could overflow the stack of
// whichever thread later touches its entries.
inline constexpr int MAX_CHECK_LIST_NESTING = 64;

// A check-list document that can't be used; what() names the file and the
// offending place. Fatal for the daemon (exit status 1).
struct CheckListError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one iteration takes from the document.
struct CheckList {
  std::optional<std::string> hostname;  // "hostname", as text
  std::optional<double> responsetime_warn;
  std::optional<double> responsetime_crit;
  // One request per entry of "urls", in array order.
  std::vector<CheckRequest> requests;
};

// Opens `path`, reads it whole and closes it, then reads the check-list from
// it in one pass: nothing is cached between calls, and no parsed copy of the
// whole document is ever made. Each entry becomes one CheckEntry holding
// its "url", "tests" and "returncode"; entries whose "tests" (or
// "returncode") values are equal share one parsed value. A key given twice
// counts with its last value, anywhere in the document.
//
// Throws CheckListError with LOAD_FAILURE_MESSAGE when the file can't be
// opened or read, is not a regular file (a FIFO, a directory, a device: the
// open never waits for a FIFO's writer) or is not valid JSON; naming `path`
// when arrays and objects nest deeper than MAX_CHECK_LIST_NESTING; and
// naming `path` and the place, once the whole text has been found valid,
// when the top level is not an object, a threshold reads as no number (NaN
// included: it would make every comparison false), "urls" is missing or not
// an array of objects, or an entry lacks "url" or "tests" or has a "url"
// that is not a text. The first of those in that order is the one reported;
// among the entries, the first in array order.
CheckList load_maskel_file(const std::string& path);

}  // namespace corvaned

#endif  // CORVANED_CHECK_LIST_H_
