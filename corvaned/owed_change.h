// A state change owed to the event daemon, as Redis keeps it: while the
// event of a change can't be delivered, the record already holds the new rc,
// so a daemon that stops then would never report it. A key of its own below
// the key prefix, "<prefix>:owed:<url>", remembers it across restarts
// until its event has gone out; the record itself is never touched.
//
// The value is one line of ASCII JSON:
//   {"listedas": "<check-list url text>", "announcedrc": "<rc>"}
// "announcedrc" is the rc the event daemon last learned of the URL, null
// when that is not known (the change came after a record whose rc was not
// a text); "listedas" is the check-list entry's "url" text, which differs
// from the URL for SOAP checks, so that a daemon can tell which keys belong
// to entries that have left the list.
//
// Pure; may be called from any thread.
#ifndef CORVANED_OWED_CHANGE_H_
#define CORVANED_OWED_CHANGE_H_

#include <optional>
#include <string>
#include <string_view>

namespace corvaned {

struct StoredOwedChange {
  std::string listed_as;
  std::optional<std::string> announced_rc;

  bool operator==(const StoredOwedChange&) const = default;

  // The value to store, byte for byte as above.
  std::string to_json() const;
};

// The owed change that a stored value holds; nullopt when the value is not
// such an object (not JSON, "listedas" not a text, "announcedrc" neither a
// text nor null).
std::optional<StoredOwedChange> read_owed_change(std::string_view value);

// "<key_prefix>:owed": an owed change's key is this, a colon and the URL.
std::string owed_key_base(const std::string& key_prefix);

}  // namespace corvaned

#endif  // CORVANED_OWED_CHANGE_H_
