/*
 * Turns text such as "3/4" into a Shard whose count is never zero, which the modulo in owns()
 * relies on, and supplies the hash that owns() reduces.
 */
#include "corvaned/shard.h"

#include <charconv>

namespace corvaned {
namespace {

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
  s = strip_blanks(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects "1.5" and the "4/5" left
  // from "1/4/5".
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Where char is signed, a byte of 0x80 or more would otherwise sign-extend and flip the upper
    // 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<Shard> parse_shard(std::string_view text) {
  // "-1/4" splits at its minus sign, leaving an empty index and so nullopt.
  const auto split = text.find_first_of("/-");
  if (split == std::string_view::npos) return std::nullopt;
  const auto index = whole_number(text.substr(0, split));
  const auto count = whole_number(text.substr(split + 1));
  if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

}  // namespace corvaned
