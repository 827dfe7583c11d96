#include "corvaned/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvaned {
namespace {

// Length of the well-formed UTF-8 prefix of `text`. Pages are mostly ASCII,
// so eight bytes at a time are let through while none has its top bit set.
std::size_t valid_utf8_prefix(std::string_view text) {
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & TOP_BITS) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::optional<Utf8Char> c = decode_utf8_at(text, i);
    if (!c) return i;
    i += c->length;
  }
  return i;
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  // The second byte's range rules out overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4) before anything is added up.
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return Utf8Char{code_point, length};
}

bool is_valid_utf8(std::string_view text) {
  return valid_utf8_prefix(text) == text.size();
}

std::string repair_utf8(std::string_view text) {
  std::size_t i = valid_utf8_prefix(text);
  if (i == text.size()) return std::string(text);
  // Sized first: a large text that grew as it was built would be moved to
  // larger buffers, and briefly be there twice.
  std::size_t bad = 0;
  for (std::size_t j = i; j < text.size(); ++bad) {
    ++j;
    j += valid_utf8_prefix(text.substr(j));
  }
  std::string out;
  out.reserve(text.size() + bad * (REPLACEMENT_CHARACTER.size() - 1));
  out.append(text.substr(0, i));
  while (i < text.size()) {
    // text[i] starts no sequence: one U+FFFD for it, then the valid run
    // that follows is copied whole.
    out.append(REPLACEMENT_CHARACTER);
    ++i;
    const std::size_t run = valid_utf8_prefix(text.substr(i));
    out.append(text.substr(i, run));
    i += run;
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text, std::string_view space) {
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return text.substr(text.size());
  const std::size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string log_safe(std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace corvaned
