// Which encoding an answer's body is written in, chosen as browsers choose
// it, so that operators can copy content-test patterns from what a browser
// shows. The order: a byte-order mark; else the charset label of the
// Content-Type, read by the WHATWG Encoding Standard's rules; else a
// <meta> declaration in the body's first 1024 bytes, found by the HTML
// standard's prescan. When none of these decides, the caller guesses
// (text_decoding.h: UTF-8 when the body is valid UTF-8, else windows-1252),
// because only the decoding reads the whole body.
//
// The encodings are those of the Encoding Standard that glibc's iconv can
// read, plus UTF-8 and windows-1252, which the daemon reads itself. The
// standard's "replacement" and "x-user-defined" encodings are left out:
// their labels are unknown here.
//
// Pure functions over constant tables: safe from any thread, never block,
// raise nothing but std::bad_alloc.
#ifndef CORVANED_BODY_ENCODING_H_
#define CORVANED_BODY_ENCODING_H_

#include <cstddef>
#include <string_view>

namespace corvaned {

// One encoding of the standard's table. Instances live in that table only,
// so they may be compared by address.
struct Encoding {
  enum class Reader {
    UTF_8,         // the bytes, repaired by repair_utf8 (text.h)
    WINDOWS_1252,  // the standard's index, read by text_decoding itself
    ICONV,         // iconv's reader named by iconv_name
  };
  // The standard's name, e.g. "windows-1252" or "Shift_JIS".
  const char* name;
  Reader reader;
  // For Reader::ICONV, the name that iconv_open knows: the reader nearest
  // to the standard's (CP932 for Shift_JIS, GB18030 for GBK, ...).
  // nullptr for the other readers.
  const char* iconv_name;
  // Whether every byte below 0x80 stands for the ASCII character of its
  // value, so that an ASCII body is its own text. False for UTF-16 and for
  // ISO-2022-JP, whose escapes are ASCII bytes.
  bool ascii_compatible;
  // Bytes that one unreadable code unit spans: 2 in UTF-16, else 1.
  std::size_t code_unit;
  // Whether a byte 0x80 to 0x9F that iconv refuses stands for U+0080 to
  // U+009F, as the standard's windows-874 and windows-125x indexes say.
  bool c1_bytes_pass;
};

// The encoding that `label` names, by the standard's "get an encoding":
// ASCII white space (tab, line feed, form feed, carriage return, blank)
// trimmed from both ends, letters compared without case, then looked up in
// the standard's list of labels ("latin1", "us-ascii" and "iso-8859-1" all
// name windows-1252, "utf-16" names UTF-16LE, ...). nullptr when the label
// is unknown.
const Encoding* encoding_for_label(std::string_view label);

// windows-1252: how a body with no byte-order mark, no declaration and no
// valid UTF-8 is read.
const Encoding& fallback_encoding();

// The encoding that a <meta charset> or <meta http-equiv="Content-Type"
// content="...charset=..."> declares in the first 1024 bytes of `body`,
// found by the HTML standard's prescan: comments are skipped, tags and
// their attributes are walked by its attribute-getting rules, a charset in
// "content" counts only with http-equiv="content-type", and the first
// declaration that names a known encoding wins. A declared UTF-16 is read
// as UTF-8 and x-user-defined as windows-1252, as the standard says.
// nullptr when there is none, or when the 1024 bytes end inside a tag.
const Encoding* prescan_meta_encoding(std::string_view body);

// What the body itself and its answer's Content-Type say about its
// encoding.
struct DeclaredEncoding {
  // nullptr when nothing decides: no byte-order mark, no charset that
  // encoding_for_label knows, no <meta> declaration.
  const Encoding* encoding = nullptr;
  // Bytes of byte-order mark at the body's start (0, 2 or 3); they are no
  // part of the text.
  std::size_t bom_length = 0;
};

// The encoding of `body`, from the first of: a byte-order mark (EF BB BF:
// UTF-8, FF FE: UTF-16LE, FE FF: UTF-16BE), which wins over any header as
// the standard's decode does; `charset`, the label that the answer's
// Content-Type declares (declared_charset in text_decoding.h; empty: none),
// by encoding_for_label, an unknown label counting as none;
// prescan_meta_encoding.
DeclaredEncoding declared_body_encoding(std::string_view body,
                                        std::string_view charset);

}  // namespace corvaned

#endif  // CORVANED_BODY_ENCODING_H_
