// TrellumEvent: one report to the event daemon, and its 408-byte packet.
//
// An event's values are fixed at construction and never change afterwards,
// so an event may be read from several threads at once.
#ifndef TRELLUM_EVENT_H_
#define TRELLUM_EVENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace trellum {

// The size of every event packet: 4+4+8+4+64+64+256+4 bytes.
inline constexpr std::size_t TRELLUM_EVENT_PACKET_SIZE = 408;

using Packet = std::array<std::uint8_t, TRELLUM_EVENT_PACKET_SIZE>;

// Raised by the library; what() says what failed and why.
class TrellumError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TrellumEvent {
 public:
  // The constructor's five arguments, each optional; give them by name:
  //   TrellumEvent({.flags = 1, .rc = 2, .object = "SITE-x", .data = "..."})
  // (Every field has an explicit default so that such a call stays clean
  // under -Wmissing-field-initializers.)
  struct Fields {
    std::int64_t flags = 0;  // event kind: 0 perf, 1 state change
    std::int64_t rc = 0;     // severity: 0 ok, 1 warn, 2 crit
    // The host the event is reported for; the local host name when not
    // given (used whole), else cut to its first 64 code points.
    std::optional<std::string> hostname = std::nullopt;
    std::string object = {};  // UTF-8; cut to its first 64 code points
    std::string data = {};    // UTF-8; cut to its first 256 code points
  };

  // Takes the timestamp (whole Unix seconds) once, now. Texts are cut by
  // Unicode code points, never by bytes. Does not throw for any values:
  // numbers that don't fit their fields fail in serialize().
  TrellumEvent();
  explicit TrellumEvent(Fields fields);
  // As above, with `timestamp` (Unix seconds) given instead of read from the
  // clock: for replaying an event, and for tests that need a fixed time.
  TrellumEvent(Fields fields, std::int64_t timestamp);

  // The 408-byte packet, big-endian, texts in UTF-8 cut again by bytes to
  // their fields (a multi-byte character may be split at a field's end).
  // Gives the same bytes at every call. Throws TrellumError when flags or rc
  // is outside 0..2^32-1, the timestamp is before the epoch, or a text is
  // not valid UTF-8.
  Packet serialize() const;

  std::int64_t flags() const { return flags_; }
  std::int64_t rc() const { return rc_; }
  std::int64_t timestamp() const { return timestamp_; }
  // Code points in data().
  std::uint32_t datalen() const { return datalen_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& objectname() const { return objectname_; }
  const std::string& data() const { return data_; }

 private:
  std::int64_t flags_;
  std::int64_t rc_;
  std::int64_t timestamp_;
  std::uint32_t datalen_;
  std::string hostname_;
  std::string objectname_;
  std::string data_;
  // False when one of the texts, as cut, is not valid UTF-8; serialize()
  // then fails.
  bool texts_valid_;
};

}  // namespace trellum

#endif  // TRELLUM_EVENT_H_
