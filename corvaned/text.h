// The daemon's text helpers: reading and repairing UTF-8, comparing and
// trimming ASCII, and making a text safe for a log line. Every unit that
// needs one of these takes it from here, so that each job follows one rule.
//
// Pure functions of their arguments: safe from any thread, never block, and
// raise nothing but std::bad_alloc.
#ifndef CORVANED_TEXT_H_
#define CORVANED_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvaned {

// ---------------------------------------------------------------------------
// UTF-8

// U+FFFD in UTF-8: what stands in for bytes that are not text.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One well-formed UTF-8 sequence: the character it encodes and its length
// in bytes (1 to 4).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed UTF-8 sequence that starts at text[at]. nullopt when the
// byte there starts none: a continuation byte or a byte that never occurs in
// UTF-8 (C0, C1, F5 to FF), a sequence cut short by the end of the text or
// by a byte that does not continue it, an overlong form, a surrogate
// (U+D800 to U+DFFF) or a code point above U+10FFFF. `at` must be less than
// text.size().
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

// Whether `text` is well-formed UTF-8: decode_utf8_at accepts a sequence at
// its start and right after each sequence, up to its end.
bool is_valid_utf8(std::string_view text);

// `text` as well-formed UTF-8. The repair rule: every byte at which
// decode_utf8_at finds no sequence becomes one U+FFFD, and reading goes on
// at the next byte; well-formed sequences are kept as they are. A cut
// sequence thus gives one U+FFFD per byte it has ("\xE2\x82" gives two),
// and so does every byte of an overlong form or a surrogate. A text that is
// already valid comes back unchanged. The daemon's records and events
// replace bad bytes this way, one by one, so the rule must not change.
std::string repair_utf8(std::string_view text);

// ---------------------------------------------------------------------------
// ASCII

// `text` with the ASCII letters A to Z in lower case; other bytes unchanged.
std::string to_lower_ascii(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case. Other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, compared as equals_ignoring_case does.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The two sets of white space that texts are trimmed of.
// Blank, tab, carriage return and line feed: XML's white space, and what
// may surround an HTTP header field's name and value on the wire.
inline constexpr std::string_view BLANKS_AND_LINE_ENDS = " \t\r\n";
// What std::isspace takes for space in the "C" locale: the above plus
// vertical tab and form feed. Used for the whole numbers of the command line.
inline constexpr std::string_view C_LOCALE_SPACE = " \t\n\v\f\r";

// `text` without the bytes of `space` at either end; a view into `text`.
std::string_view trim(std::string_view text, std::string_view space);

// ---------------------------------------------------------------------------
// Log lines

// `text` as it may stand in a log line, which must stay one line and must
// not carry terminal control sequences: every ASCII control byte (0x00 to
// 0x1F and 0x7F, line ends and tabs included) is written as \x and two
// lower-case hex digits; every other byte, UTF-8 or not, is kept as it is.
std::string log_safe(std::string_view text);

}  // namespace corvaned

#endif  // CORVANED_TEXT_H_
