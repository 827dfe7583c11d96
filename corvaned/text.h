// UTF-8 helpers shared by the record and event writers. Pure; any thread.
#ifndef CORVANED_TEXT_H_
#define CORVANED_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvaned {

// The code point and length of the UTF-8 sequence at s[i]; nullopt for a
// byte that does not start a valid, shortest-form sequence.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_utf8(
    std::string_view s, std::size_t i);

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD, one per byte.
std::string repair_utf8(std::string_view s);

}  // namespace corvaned

#endif  // CORVANED_TEXT_H_
