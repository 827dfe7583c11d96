// Decoding of an HTTP answer's body into UTF-8 text, in the encoding that
// a browser would read it in (body_encoding.h), so that the content tests
// see what an operator sees on the page. iconv is used nowhere else in the
// daemon.
//
// Thread safety: any thread may call these at any time. Each thread keeps
// its own cache of iconv converters, opened on first use of an encoding and
// closed when the thread ends. Only the encodings of body_encoding's table
// reach iconv; the cache is bounded all the same: when a 65th name comes,
// every converter is closed and the cache starts again.
#ifndef CORVANED_TEXT_DECODING_H_
#define CORVANED_TEXT_DECODING_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvaned/body_budget.h"

namespace corvaned {

// How much of a body decoding reads, and how much text it writes, between
// two updates of the body's share of the budget: the share follows what
// the body and its text take within about this much.
inline constexpr std::size_t DECODE_STEP_BYTES = 1024 * 1024;

// A text that, while it is made, would need more of the budget than one
// share may count (BodyHold::largest_bytes): with the default budget, a
// text of more than about 129 MiB, such as a 45 MiB windows-1252 page of
// typographic quotes. The page check reports it as a body over the limit.
struct TextTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The charset parameter of a Content-Type value, unquoted and lower-cased;
// empty when none is declared. The SOAP layer hands it to libxml2 as it is;
// bodies read it as a label (encoding_for_label in body_encoding.h). Raises
// nothing but std::bad_alloc.
std::string declared_charset(std::string_view content_type);

// Decodes `body` to UTF-8. The encoding is the first of:
//  1. a byte-order mark at the body's start (UTF-8, UTF-16LE, UTF-16BE),
//     which wins over the header and is no part of the text;
//  2. the charset that `content_type` declares, read as a label of the
//     WHATWG Encoding Standard ("iso-8859-1", "latin1" and "us-ascii" are
//     windows-1252); an unknown label counts as none;
//  3. a <meta> declaration in the first 1024 bytes (prescan_meta_encoding);
//  4. UTF-8 when the body is valid UTF-8;
//  5. windows-1252.
// How each encoding is read:
//  - UTF-8: the bytes, repaired by repair_utf8 (text.h).
//  - windows-1252: the standard's index; 0x80 to 0x9F are the typographic
//    characters (0x80 is U+20AC, 0x93 U+201C), and the five bytes that the
//    code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for
//    U+0081 and so on. Every byte is thus text.
//  - Any other: iconv's conversion. A byte 0x80 to 0x9F that iconv refuses
//    in a windows code page becomes U+0080 to U+009F, as the standard's
//    indexes say; any other byte that iconv can't convert becomes one
//    U+FFFD (in UTF-16, one code unit of two bytes), and so does a sequence
//    cut short by the end of the body. Should iconv write what is no UTF-8,
//    that is repaired by repair_utf8. When iconv can't open the encoding,
//    the body is read as in steps 4 and 5.
// The result is always valid UTF-8. A body that is its own text (no
// byte-order mark, and valid UTF-8 read as UTF-8, or ASCII read in an
// encoding whose ASCII bytes stand for themselves, such as windows-1252 or
// Shift_JIS) comes back as it is, in the same buffer; so does a valid UTF-8
// body once its byte-order mark is taken off.
//
// Any other text is built at its final size (learnt by a first reading),
// from the front of the body to its back, a piece at a time: the memory
// pages of the body that have been read are given back to the system as
// the text grows, so the two together take about the larger of them, not
// their sum. `hold`, when given, is the body's share of the budget (it
// counts the body's buffer on entry): it then follows what the body and the
// text take, growing before the text does (waiting for room as
// BodyHold::resize does) and shrinking as the body is given back, and
// counts the text's buffer on return. Throws TextTooLarge, before any
// text is made, when the text alone is larger than `hold` may count.
// Raises nothing else but std::bad_alloc.
std::string decode_body_text(std::string body, std::string_view content_type,
                             BodyHold* hold = nullptr);

}  // namespace corvaned

#endif  // CORVANED_TEXT_DECODING_H_
