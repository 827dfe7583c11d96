#include "corvaned/text_decoding.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "corvaned/text.h"

namespace corvaned {
namespace {

bool is_ascii(std::string_view s) {
  // No early exit: a loop without branches runs many bytes at a time.
  unsigned char seen = 0;
  for (const char c : s) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// ISO-8859-1 gives every byte the code point of its value, so the text is
// one byte longer than the body for each byte from 0x80 up.
std::string latin1_to_utf8(std::string_view s) {
  const auto high =
      static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80;
      }));
  std::string out;
  out.reserve(s.size() + high);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Names of ISO-8859-1 that iconv knows. They are converted here rather than
// by iconv, with the same result.
bool is_latin1_name(std::string_view charset) {
  return charset == "iso-8859-1" || charset == "iso8859-1" ||
         charset == "iso_8859-1" || charset == "latin1";
}

// Charsets whose ASCII bytes stand for themselves, so that an ASCII body
// is its own text. Most do; UTF-16, UTF-7, ISO-2022-JP and EBCDIC don't.
bool keeps_ascii(std::string_view charset) {
  return is_latin1_name(charset) || charset == "us-ascii" ||
         charset == "ascii" || charset == "windows-1252" || charset == "cp1252";
}

// Converters from a charset to UTF-8, opened once per thread and charset
// because the same few charsets come back at every check.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() { clear(); }

  // The converter for `charset`, or nullopt when iconv does not know it.
  std::optional<iconv_t> get(const std::string& charset) {
    auto it = converters_.find(charset);
    if (it == converters_.end()) {
      // The cache only ever holds what sites declared; keep it small.
      if (converters_.size() >= MAX_ENTRIES) clear();
      it = converters_.emplace(charset, iconv_open("UTF-8", charset.c_str()))
               .first;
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

// Runs `body` through `cd` and hands every piece of the output, in order,
// to `emit`. A byte that iconv can't convert gives one U+FFFD, and so does
// a sequence cut short by the end of the body.
template <typename Emit>
void convert_with_iconv(iconv_t cd, std::string_view body, Emit&& emit) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  char buf[16 * 1024];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  // One call of iconv, whose output goes to `emit`; 0 when iconv is done,
  // otherwise its errno.
  const auto convert = [&](char** src, std::size_t* src_left) {
    char* dst = buf;
    std::size_t dst_left = sizeof buf;
    const std::size_t r = iconv(cd, src, src_left, &dst, &dst_left);
    const int error = errno;
    emit(std::string_view(buf, static_cast<std::size_t>(dst - buf)));
    return r == static_cast<std::size_t>(-1) ? error : 0;
  };
  for (;;) {
    const int error = convert(&in, &in_left);
    if (error == 0) break;
    if (error == E2BIG) continue;
    emit(REPLACEMENT_CHARACTER);
    if (error != EILSEQ) break;  // EINVAL: the body ends inside a sequence
    ++in, --in_left;
  }
  // Stateful charsets may still owe bytes.
  while (convert(nullptr, nullptr) == E2BIG) {
  }
}

// The text of `body` in the charset that `cd` reads. Converted twice, first
// to learn the text's size: a text built in one go would be moved to a
// larger buffer as it grows, and briefly be there twice.
//
// Some of glibc's readers (UTF-8 under another name, UCS-4) pass on code
// points beyond U+10FFFF, which its UTF-8 writer then writes as sequences
// that are no UTF-8. iconv writes whole characters only, so each piece of
// its output can be checked, and repaired by the one rule, on its own.
std::string iconv_to_utf8(iconv_t cd, std::string_view body) {
  std::size_t size = 0;
  convert_with_iconv(cd, body, [&](std::string_view piece) {
    size += is_valid_utf8(piece) ? piece.size() : repair_utf8(piece).size();
  });
  std::string out;
  out.reserve(size);
  convert_with_iconv(cd, body, [&](std::string_view piece) {
    if (is_valid_utf8(piece)) {
      out.append(piece);
    } else {
      out.append(repair_utf8(piece));
    }
  });
  return out;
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

std::string decode_body_text(std::string body, std::string_view content_type) {
  const std::string charset = declared_charset(content_type);
  if (charset == "utf-8" || charset == "utf8") {
    if (is_valid_utf8(body)) return body;
    return repair_utf8(body);
  }
  if (keeps_ascii(charset) && is_ascii(body)) return body;
  if (is_latin1_name(charset)) return latin1_to_utf8(body);
  // A slash would let a server pick iconv's //IGNORE or //TRANSLIT modes.
  if (!charset.empty() && charset.find('/') == std::string::npos) {
    thread_local IconvCache converters;
    if (const std::optional<iconv_t> cd = converters.get(charset)) {
      return iconv_to_utf8(*cd, body);
    }
  }
  if (is_valid_utf8(body)) return body;
  return latin1_to_utf8(body);
}

}  // namespace corvaned
