// The last-check record: the one line of ASCII JSON that Redis keeps for
// each URL, written byte for byte in a fixed member order, and the reading
// of the rc back out of a stored value.
//
// Everything here is pure and may be called from any thread. The texts are
// read by operators' tools, so the formats never change.
#ifndef CORVANED_LAST_CHECK_RECORD_H_
#define CORVANED_LAST_CHECK_RECORD_H_

#include <optional>
#include <string>
#include <string_view>

#include "corvaned/records.h"
#include "corvaned/result_rules.h"

namespace corvaned {

// A JSON string literal of UTF-8 text in pure ASCII: \" \\ \b \f \n \r \t,
// and \u with four lower-case hex digits for every other character outside
// blank..tilde (DEL included), as a surrogate pair beyond U+FFFF. A byte
// that is not part of valid UTF-8 becomes \ufffd.
std::string json_string(std::string_view utf8);

// "2024-03-01T12:00:05.123456", without the fraction when it is 0.
std::string format_starttime(LocalTime start);

// "0:01:15.250000", "1:00:03", "-1 day, 23:00:02", "2 days, 0:00:00".
std::string format_elapsed(const Elapsed& e);

// The record stored under each URL's key; members in this order.
struct LastCheckRecord {
  std::string url;
  std::string starttime;
  std::string elapsedtime;
  std::string rc;
  std::string message;
  std::string positive;
  std::string negative;
  std::optional<std::string> expectedrc;

  // One line of ASCII JSON with ", " and ": " separators.
  std::string to_json() const;
};

// The rc that a stored value holds, as the state-change test reads it.
struct StoredRc {
  enum class Kind {
    kText,       // a record whose "rc" is a JSON string: `rc`
    kNotText,    // a record whose "rc" is anything else
    kMalformed,  // not JSON, not an object, or an object without "rc"
  };
  Kind kind = Kind::kText;
  std::string rc;
};
StoredRc read_stored_rc(std::string_view value);

}  // namespace corvaned

#endif  // CORVANED_LAST_CHECK_RECORD_H_
