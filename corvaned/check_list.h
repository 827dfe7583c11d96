// The check-list file: a JSON document read again at every iteration.
//
// Thread safety: the functions here are pure apart from reading the file;
// the main thread calls them. The parsed document is immutable and may be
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

// Opens `path`, reads it whole, parses it as JSON and closes it; nothing is
// cached between calls. Any JSON value is accepted at the top level. Throws
// CheckListError with LOAD_FAILURE_MESSAGE when the file can't be opened or
// read, is not a regular file (a FIFO, a directory, a device: the open
// never waits for a FIFO's writer) or is not valid JSON, and CheckListError
// naming `path` when arrays and objects nest deeper than
// MAX_CHECK_LIST_NESTING.
Json load_maskel_file(const std::string& path);

// What one iteration takes from the document.
struct CheckList {
  std::optional<std::string> hostname;  // "hostname", as text
  std::optional<double> responsetime_warn;
  std::optional<double> responsetime_crit;
  // One request per entry of "urls", in array order.
  std::vector<CheckRequest> requests;
};

// Reads the overrides and the entries of a loaded document. Throws
// CheckListError naming `path` and the place when the top level is not an
// object, "urls" is missing or not an array of objects, an entry lacks "url"
// or "tests" or has a "url" that is not a text, or a threshold reads as no
// number (NaN included: it would make every comparison false).
//
// Each request takes its entry out of the document into a value of its own,
// so that a request that waits in the queue for many iterations keeps its
// entry alive, never the whole document, and no entry is ever copied.
CheckList read_check_list(Json document, const std::string& path);

}  // namespace corvaned

#endif  // CORVANED_CHECK_LIST_H_
