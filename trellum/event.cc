#include "trellum/event.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace trellum {
namespace {

constexpr std::size_t HOSTNAME_OFFSET = 20;
constexpr std::size_t OBJECT_OFFSET = 84;
constexpr std::size_t DATA_OFFSET = 148;
constexpr std::size_t TRAILER_OFFSET = 404;
constexpr std::size_t NAME_FIELD_SIZE = 64;
constexpr std::size_t DATA_FIELD_SIZE = 256;
constexpr std::size_t MAX_NAME_CHARS = 64;
constexpr std::size_t MAX_DATA_CHARS = 256;

// One character of a UTF-8 text: a well-formed sequence of 1 to 4 bytes,
// or a single byte that starts no such sequence. A stray byte counts as one
// character of its own, so that a malformed text is cut at the same places
// as a text that decodes each bad byte to a lone surrogate; it is what makes
// serialize() fail later, if it survives the cut.
struct Char {
  std::size_t size;
  bool valid;
};

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// The well-formed byte sequences of the Unicode standard: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF.
Char next_char(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {1, true};
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size = 0;
  if (in(b0, 0xC2, 0xDF)) {
    size = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (!in(at(1), lo, hi)) return {1, false};
  for (std::size_t k = 2; k < size; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return {1, false};
  }
  return {size, true};
}

struct Cut {
  std::string text;
  std::uint32_t chars = 0;
  bool valid = true;
};

// The first `max_chars` characters of `s`.
Cut cut_chars(std::string s, std::size_t max_chars) {
  Cut cut;
  std::size_t i = 0;
  while (i < s.size() && cut.chars < max_chars) {
    const Char c = next_char(s, i);
    cut.valid = cut.valid && c.valid;
    i += c.size;
    ++cut.chars;
  }
  s.resize(i);
  cut.text = std::move(s);
  return cut;
}

std::string local_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void put_be(Packet& p, std::size_t offset, std::uint64_t value,
            std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) {
    p[offset + width - 1 - k] = static_cast<std::uint8_t>(value >> (8 * k));
  }
}

std::uint32_t checked_u32(std::int64_t value, const char* what) {
  if (value < 0 || value > 0xFFFFFFFFLL) {
    throw TrellumError(std::string("serialize: ") + what + " " +
                       std::to_string(value) +
                       " does not fit an unsigned 32-bit field");
  }
  return static_cast<std::uint32_t>(value);
}

// Copies as many leading bytes of `text` as the field holds; the rest of
// the field stays zero. May end inside a multi-byte character.
void put_text(Packet& p, std::size_t offset, std::size_t width,
              const std::string& text) {
  std::memcpy(p.data() + offset, text.data(), std::min(width, text.size()));
}

}  // namespace

TrellumEvent::TrellumEvent() : TrellumEvent(Fields{}) {}

TrellumEvent::TrellumEvent(Fields fields)
    : TrellumEvent(std::move(fields), unix_seconds_now()) {}

TrellumEvent::TrellumEvent(Fields fields, std::int64_t timestamp)
    : flags_(fields.flags),
      rc_(fields.rc),
      timestamp_(timestamp),
      datalen_(0),
      texts_valid_(true) {
  if (fields.hostname) {
    Cut host = cut_chars(std::move(*fields.hostname), MAX_NAME_CHARS);
    hostname_ = std::move(host.text);
    texts_valid_ = host.valid;
  } else {
    hostname_ = local_host_name();
    texts_valid_ = cut_chars(hostname_, hostname_.size()).valid;
  }
  Cut object = cut_chars(std::move(fields.object), MAX_NAME_CHARS);
  objectname_ = std::move(object.text);
  Cut data = cut_chars(std::move(fields.data), MAX_DATA_CHARS);
  data_ = std::move(data.text);
  datalen_ = data.chars;
  texts_valid_ = texts_valid_ && object.valid && data.valid;
}

Packet TrellumEvent::serialize() const {
  const std::uint32_t flags = checked_u32(flags_, "flags");
  const std::uint32_t rc = checked_u32(rc_, "rc");
  if (timestamp_ < 0) {
    throw TrellumError("serialize: timestamp " + std::to_string(timestamp_) +
                       " is before the Unix epoch");
  }
  if (!texts_valid_) {
    throw TrellumError("serialize: a text of the event is not valid UTF-8");
  }
  Packet p{};
  put_be(p, 0, flags, 4);
  put_be(p, 4, rc, 4);
  put_be(p, 8, static_cast<std::uint64_t>(timestamp_), 8);
  put_be(p, 16, datalen_, 4);
  put_text(p, HOSTNAME_OFFSET, NAME_FIELD_SIZE, hostname_);
  put_text(p, OBJECT_OFFSET, NAME_FIELD_SIZE, objectname_);
  put_text(p, DATA_OFFSET, DATA_FIELD_SIZE, data_);
  put_be(p, TRAILER_OFFSET, 0, 4);
  return p;
}

}  // namespace trellum
