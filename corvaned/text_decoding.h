// Decoding of an HTTP answer's body into UTF-8 text, by the charset that
// its Content-Type declares. iconv is used nowhere else in the daemon.
//
// Thread safety: any thread may call these at any time. Each thread keeps
// its own cache of iconv converters, opened on first use of a charset and
// closed when the thread ends. Sites may declare any charset name, so the
// cache is bounded: when a 65th name comes, every converter is closed and
// the cache starts again.
#ifndef CORVANED_TEXT_DECODING_H_
#define CORVANED_TEXT_DECODING_H_

#include <string>
#include <string_view>

namespace corvaned {

// The charset parameter of a Content-Type value, unquoted and lower-cased;
// empty when none is declared. Raises nothing but std::bad_alloc.
std::string declared_charset(std::string_view content_type);

// Decodes `body` to UTF-8 from the charset that `content_type` declares.
//  - "utf-8" (or "utf8"): the bytes, repaired by repair_utf8 (text.h).
//  - A charset that iconv knows: iconv's conversion; a byte that iconv can't
//    convert becomes one U+FFFD, and so does a sequence cut short by the end
//    of the body. What iconv writes that is no UTF-8 (a code point beyond
//    U+10FFFF, which some of its readers pass on) is repaired by
//    repair_utf8.
//  - No charset, or one that is not known: the bytes as they are when they
//    are valid UTF-8, and read as ISO-8859-1 otherwise.
// The result is always valid UTF-8. A body that is its own text (valid
// UTF-8 where UTF-8 is declared or none is known, ASCII where an ASCII-based
// charset such as ISO-8859-1 is declared) comes back as it is, in the same
// buffer; any other text is built at its final size, so a large body and
// its text are never alive more than once each. Raises nothing but
// std::bad_alloc.
std::string decode_body_text(std::string body, std::string_view content_type);

}  // namespace corvaned

#endif  // CORVANED_TEXT_DECODING_H_
