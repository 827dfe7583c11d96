#include "corvaned/text_decoding.h"

#include <errno.h>
#include <iconv.h>

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "corvaned/text.h"

namespace corvaned {
namespace {

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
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

std::string convert_with_iconv(iconv_t cd, std::string_view body) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  std::string out(body.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::size_t used = 0;
  const auto convert = [&](char** src, std::size_t* src_left) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t r = iconv(cd, src, src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    return r;
  };
  for (;;) {
    if (convert(&in, &in_left) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      out.replace(used, REPLACEMENT_CHARACTER.size(), REPLACEMENT_CHARACTER);
      used += REPLACEMENT_CHARACTER.size();
      if (out.size() - used < 16) out.resize(out.size() * 2);
      ++in, --in_left;
    } else {  // EINVAL: the body ends inside a sequence
      out.replace(used, REPLACEMENT_CHARACTER.size(), REPLACEMENT_CHARACTER);
      used += REPLACEMENT_CHARACTER.size();
      break;
    }
  }
  // Stateful charsets may still owe bytes.
  while (convert(nullptr, nullptr) == static_cast<std::size_t>(-1) &&
         errno == E2BIG) {
    out.resize(out.size() * 2);
  }
  out.resize(used);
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

std::string decode_body_text(std::string_view body,
                             std::string_view content_type) {
  const std::string charset = declared_charset(content_type);
  if (charset == "utf-8" || charset == "utf8") return repair_utf8(body);
  // A slash would let a server pick iconv's //IGNORE or //TRANSLIT modes.
  if (!charset.empty() && charset.find('/') == std::string::npos) {
    thread_local IconvCache converters;
    if (const std::optional<iconv_t> cd = converters.get(charset)) {
      return convert_with_iconv(*cd, body);
    }
  }
  if (is_valid_utf8(body)) return std::string(body);
  return latin1_to_utf8(body);
}

}  // namespace corvaned
