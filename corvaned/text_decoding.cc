#include "corvaned/text_decoding.h"

#include <errno.h>
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "corvaned/body_encoding.h"
#include "corvaned/text.h"

namespace corvaned {
namespace {

bool is_ascii(std::string_view s) {
  // No early exit: a loop without branches runs many bytes at a time.
  unsigned char seen = 0;
  for (const char c : s) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// `c` in UTF-8 at the end of `out`; `c` must be below U+10000.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; }

// The Encoding Standard's windows-1252 index for 0x80 to 0x9F. Every other
// byte stands for the code point of its value. glibc refuses the five bytes
// that the code page leaves unassigned, which the standard maps to
// themselves, hence this table rather than iconv.
constexpr char32_t WINDOWS_1252_C1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char32_t windows_1252_char(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? WINDOWS_1252_C1[b - 0x80] : b;
}

// The text of a body that differs from the body, built as decoding reads
// the body from its front to its back. The text's buffer is made at the
// text's final size, so it never moves, and its pages become resident only
// as they are written; the pages of the body that decoding has read are
// given back to the system (MADV_DONTNEED) as it goes, since nothing reads
// them again. The body's share of the budget follows both: it grows before
// the text does and shrinks as the body goes.
class TextBuilder {
 public:
  // `bytes` lies within `body`, whose buffer `hold` (none when nullptr)
  // counts; `size` is the text's final size. Throws TextTooLarge when the
  // hold can't count that much.
  TextBuilder(std::string& body, std::string_view bytes, std::size_t size,
              BodyHold* hold)
      : body_(body), bytes_(bytes), hold_(hold) {
    if (hold_ != nullptr && size > hold_->largest_bytes()) {
      throw TextTooLarge(fmt::format(
          "a text of {} bytes, more than the {} bytes one answer may hold",
          size, hold_->largest_bytes()));
    }
    body_bytes_ = body_.capacity();
    const auto first = reinterpret_cast<std::uintptr_t>(body_.data());
    released_to_ = (first + page_size() - 1) / page_size() * page_size();
    text_.reserve(size);
  }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  // Decoding has read the first `n` bytes of `bytes`: the whole pages of
  // the body before them go back, a step at a time.
  void read_up_to(std::size_t n) {
    const auto end = reinterpret_cast<std::uintptr_t>(bytes_.data() + n) /
                     page_size() * page_size();
    if (end <= released_to_ || end - released_to_ < DECODE_STEP_BYTES) return;
    const std::size_t length = end - released_to_;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): pages of the body's buffer
    if (madvise(reinterpret_cast<void*>(released_to_), length, MADV_DONTNEED) !=
        0) {
      return;  // the pages stay; so does their share
    }
    released_to_ = end;
    body_bytes_ -= std::min(body_bytes_, length);
    count();
  }

  // Appends `piece`, taking its share first.
  void append(std::string_view piece) {
    const std::size_t needed = text_.size() + piece.size();
    if (needed > text_bytes_) {
      text_bytes_ = std::min(text_.capacity(),
                             std::max(needed, text_bytes_ + DECODE_STEP_BYTES));
      count();
    }
    text_.append(piece);
  }

  // Frees the body; the share then counts the text alone.
  std::string finish() {
    std::string().swap(body_);
    body_bytes_ = 0;
    text_bytes_ = text_.capacity();
    count();
    return std::move(text_);
  }

 private:
  static std::uintptr_t page_size() {
    static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }

  void count() {
    if (hold_ != nullptr) hold_->resize(body_bytes_ + text_bytes_);
  }

  std::string& body_;
  const std::string_view bytes_;
  BodyHold* const hold_;
  std::string text_;
  std::size_t body_bytes_ = 0;      // of the body's buffer, not given back yet
  std::size_t text_bytes_ = 0;      // of the text's buffer, counted so far
  std::uintptr_t released_to_ = 0;  // the body's pages before it went back
};

// How much of `body` decoding reads at a time, outside iconv.
constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;

// The text of `body` in windows-1252. Sized first, so that the text is
// made at its final size.
std::string windows_1252_to_utf8(std::string& whole, std::string_view s,
                                 BodyHold* hold) {
  std::size_t size = 0;
  for (const char c : s) {
    size += utf8_length(windows_1252_char(static_cast<unsigned char>(c)));
  }
  TextBuilder text(whole, s, size, hold);
  std::string piece;
  piece.reserve(3 * READ_PIECE_BYTES);
  for (std::size_t at = 0; at < s.size(); at += READ_PIECE_BYTES) {
    piece.clear();
    for (const char c : s.substr(at, READ_PIECE_BYTES)) {
      append_utf8(piece, windows_1252_char(static_cast<unsigned char>(c)));
    }
    text.append(piece);
    text.read_up_to(std::min(s.size(), at + READ_PIECE_BYTES));
  }
  return text.finish();
}

// Where a piece of `s` that ends near `end` may end so that repairing the
// pieces one by one gives what repairing `s` whole gives: before a byte that
// continues no sequence, so that no well-formed sequence is cut. Four
// continuation bytes in a row start no sequence among them, so any place
// after them is such a place too.
std::size_t utf8_piece_end(std::string_view s, std::size_t end) {
  if (end >= s.size()) return s.size();
  for (std::size_t back = 0; back < 4 && end - back > 0; ++back) {
    if ((static_cast<unsigned char>(s[end - back]) & 0xC0) != 0x80) {
      return end - back;
    }
  }
  return end;
}

// `s` repaired by repair_utf8, a piece at a time.
std::string repaired_utf8(std::string& whole, std::string_view s,
                          BodyHold* hold) {
  const auto each_piece = [&s](auto&& use) {
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t end = utf8_piece_end(s, at + READ_PIECE_BYTES);
      use(repair_utf8(s.substr(at, end - at)), end);
      at = end;
    }
  };
  std::size_t size = 0;
  each_piece(
      [&size](const std::string& piece, std::size_t) { size += piece.size(); });
  TextBuilder text(whole, s, size, hold);
  each_piece([&text](const std::string& piece, std::size_t end) {
    text.append(piece);
    text.read_up_to(end);
  });
  return text.finish();
}

// Converters from an encoding to UTF-8, opened once per thread and
// encoding because the same few encodings come back at every check.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() { clear(); }

  // The converter for iconv's `name`, or nullopt when iconv does not know
  // it.
  std::optional<iconv_t> get(const std::string& name) {
    auto it = converters_.find(name);
    if (it == converters_.end()) {
      // A guard: fewer names than this can come from the table.
      if (converters_.size() >= MAX_ENTRIES) clear();
      it = converters_.emplace(name, iconv_open("UTF-8", name.c_str())).first;
    }
    if (it->second == INVALID) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr std::size_t MAX_ENTRIES = 64;
  static inline const iconv_t INVALID = reinterpret_cast<iconv_t>(-1);

  void clear() {
    for (auto& [name, cd] : converters_) {
      if (cd != INVALID) iconv_close(cd);
    }
    converters_.clear();
  }

  std::unordered_map<std::string, iconv_t> converters_;
};

// Runs `body` through `cd`, which reads `encoding`, and hands every piece
// of the output, in order, to `emit`, with the bytes of `body` read so far.
// A byte that iconv can't convert gives one U+FFFD and is skipped with the
// rest of its code unit, unless it is a C1 byte that `encoding` lets pass;
// a sequence cut short by the end of the body gives one U+FFFD.
template <typename Emit>
void convert_with_iconv(iconv_t cd, const Encoding& encoding,
                        std::string_view body, Emit&& emit) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  char buf[16 * 1024];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  const auto read = [&] { return body.size() - in_left; };
  // One call of iconv, whose output goes to `emit`; 0 when iconv is done,
  // otherwise its errno.
  const auto convert = [&](char** src, std::size_t* src_left) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const std::size_t r = iconv(cd, src, src_left, &dst, &dst_left);
    const int error = errno;
    emit(std::string_view(buf, static_cast<std::size_t>(dst - buf)), read());
    return r == static_cast<std::size_t>(-1) ? error : 0;
  };
  for (;;) {
    const int error = convert(&in, &in_left);
    if (error == 0) break;
    if (error == E2BIG) continue;
    if (error != EILSEQ) {  // EINVAL: the body ends inside a sequence
      emit(REPLACEMENT_CHARACTER, body.size());
      break;
    }
    const auto b = static_cast<unsigned char>(*in);
    std::size_t skip = std::min(encoding.code_unit, in_left);
    if (encoding.c1_bytes_pass && b >= 0x80 && b < 0xA0) {
      const char c1[] = {'\xC2', static_cast<char>(b)};
      emit(std::string_view(c1, sizeof c1), read());
      skip = 1;
    } else {
      emit(REPLACEMENT_CHARACTER, read());
    }
    in += skip, in_left -= skip;
  }
  // Stateful encodings may still owe bytes.
  while (convert(nullptr, nullptr) == E2BIG) {
  }
}

// The text of `body` in `encoding`, which `cd` reads. Converted twice,
// first to learn the text's size, so that the text is made at its final
// size.
//
// iconv writes whole characters only, so each piece of its output can be
// checked on its own, and repaired by the one rule should one of glibc's
// readers pass on what is no Unicode (some pass on code points beyond
// U+10FFFF, which its UTF-8 writer then writes as sequences that are no
// UTF-8).
std::string iconv_to_utf8(iconv_t cd, const Encoding& encoding,
                          std::string& whole, std::string_view body,
                          BodyHold* hold) {
  std::size_t size = 0;
  convert_with_iconv(
      cd, encoding, body, [&](std::string_view piece, std::size_t) {
        size += is_valid_utf8(piece) ? piece.size() : repair_utf8(piece).size();
      });
  TextBuilder text(whole, body, size, hold);
  convert_with_iconv(cd, encoding, body,
                     [&](std::string_view piece, std::size_t read) {
                       if (is_valid_utf8(piece)) {
                         text.append(piece);
                       } else {
                         text.append(repair_utf8(piece));
                       }
                       text.read_up_to(read);
                     });
  return text.finish();
}

// `body`, which is valid UTF-8 after its first `bom_length` bytes, as its
// text: in its own buffer.
std::string without_bom(std::string body, std::size_t bom_length) {
  body.erase(0, bom_length);
  return body;
}

}  // namespace

std::string declared_charset(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    const std::string_view param = content_type.substr(0, semi);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ignoring_case(trim(param.substr(0, eq), BLANKS_AND_LINE_ENDS),
                              "charset")) {
      continue;
    }
    std::string_view value = trim(param.substr(eq + 1), BLANKS_AND_LINE_ENDS);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = trim(value.substr(1, value.size() - 2), BLANKS_AND_LINE_ENDS);
    }
    return to_lower_ascii(value);
  }
  return {};
}

std::string decode_body_text(std::string body, std::string_view content_type,
                             BodyHold* hold) {
  const DeclaredEncoding declared =
      declared_body_encoding(body, declared_charset(content_type));
  const std::string_view bytes =
      std::string_view(body).substr(declared.bom_length);
  const Encoding* encoding = declared.encoding;
  if (encoding != nullptr && encoding->reader == Encoding::Reader::ICONV) {
    if (encoding->ascii_compatible && is_ascii(bytes)) {
      return without_bom(std::move(body), declared.bom_length);
    }
    thread_local IconvCache converters;
    if (const std::optional<iconv_t> cd =
            converters.get(encoding->iconv_name)) {
      return iconv_to_utf8(*cd, *encoding, body, bytes, hold);
    }
    encoding = nullptr;  // unreadable here: as if nothing were declared
  }
  if (encoding == nullptr) {
    if (is_valid_utf8(bytes)) return body;
    return windows_1252_to_utf8(body, bytes, hold);
  }
  if (encoding->reader == Encoding::Reader::UTF_8) {
    if (!is_valid_utf8(bytes)) return repaired_utf8(body, bytes, hold);
  } else if (!is_ascii(bytes)) {
    return windows_1252_to_utf8(body, bytes, hold);
  }
  return without_bom(std::move(body), declared.bom_length);
}

}  // namespace corvaned
