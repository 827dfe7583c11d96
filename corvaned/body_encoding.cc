#include "corvaned/body_encoding.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvaned/text.h"

namespace corvaned {
namespace {

using Reader = Encoding::Reader;

// An encoding that iconv reads, whose ASCII bytes stand for themselves.
constexpr Encoding by_iconv(const char* name, const char* iconv_name) {
  return {name, Reader::ICONV, iconv_name, true, 1, false};
}

// A windows code page. The standard's indexes fill the holes of its
// 0x80-0x9F row with U+0080 to U+009F; glibc refuses those bytes.
constexpr Encoding windows_page(const char* name, const char* iconv_name) {
  return {name, Reader::ICONV, iconv_name, true, 1, true};
}

// The Encoding Standard's encodings that can be read here.
constexpr Encoding UTF_8{"UTF-8", Reader::UTF_8, nullptr, true, 1, false};
constexpr Encoding IBM866 = by_iconv("IBM866", "IBM866");
constexpr Encoding ISO_8859_2 = by_iconv("ISO-8859-2", "ISO-8859-2");
constexpr Encoding ISO_8859_3 = by_iconv("ISO-8859-3", "ISO-8859-3");
constexpr Encoding ISO_8859_4 = by_iconv("ISO-8859-4", "ISO-8859-4");
constexpr Encoding ISO_8859_5 = by_iconv("ISO-8859-5", "ISO-8859-5");
constexpr Encoding ISO_8859_6 = by_iconv("ISO-8859-6", "ISO-8859-6");
constexpr Encoding ISO_8859_7 = by_iconv("ISO-8859-7", "ISO-8859-7");
// Logical order (-I) changes how the text is shown, not its characters.
constexpr Encoding ISO_8859_8 = by_iconv("ISO-8859-8", "ISO-8859-8");
constexpr Encoding ISO_8859_8_I = by_iconv("ISO-8859-8-I", "ISO-8859-8");
constexpr Encoding ISO_8859_10 = by_iconv("ISO-8859-10", "ISO-8859-10");
constexpr Encoding ISO_8859_13 = by_iconv("ISO-8859-13", "ISO-8859-13");
constexpr Encoding ISO_8859_14 = by_iconv("ISO-8859-14", "ISO-8859-14");
constexpr Encoding ISO_8859_15 = by_iconv("ISO-8859-15", "ISO-8859-15");
constexpr Encoding ISO_8859_16 = by_iconv("ISO-8859-16", "ISO-8859-16");
constexpr Encoding KOI8_R = by_iconv("KOI8-R", "KOI8-R");
// The standard's KOI8-U has the Belarusian letters at 0xAE and 0xBE, as
// glibc's KOI8-RU does; glibc's KOI8-U has box drawing there.
constexpr Encoding KOI8_U = by_iconv("KOI8-U", "KOI8-RU");
constexpr Encoding MACINTOSH = by_iconv("macintosh", "MACINTOSH");
constexpr Encoding WINDOWS_874 = windows_page("windows-874", "WINDOWS-874");
constexpr Encoding WINDOWS_1250 = windows_page("windows-1250", "WINDOWS-1250");
constexpr Encoding WINDOWS_1251 = windows_page("windows-1251", "WINDOWS-1251");
constexpr Encoding WINDOWS_1252{
    "windows-1252", Reader::WINDOWS_1252, nullptr, true, 1, false};
constexpr Encoding WINDOWS_1253 = windows_page("windows-1253", "WINDOWS-1253");
constexpr Encoding WINDOWS_1254 = windows_page("windows-1254", "WINDOWS-1254");
constexpr Encoding WINDOWS_1255 = windows_page("windows-1255", "WINDOWS-1255");
constexpr Encoding WINDOWS_1256 = windows_page("windows-1256", "WINDOWS-1256");
constexpr Encoding WINDOWS_1257 = windows_page("windows-1257", "WINDOWS-1257");
constexpr Encoding WINDOWS_1258 = windows_page("windows-1258", "WINDOWS-1258");
constexpr Encoding X_MAC_CYRILLIC = by_iconv("x-mac-cyrillic", "MAC-CYRILLIC");
// The standard reads GBK with its gb18030 decoder.
constexpr Encoding GBK = by_iconv("GBK", "GB18030");
constexpr Encoding GB18030 = by_iconv("gb18030", "GB18030");
// The standard's Big5 includes the Hong Kong extensions.
constexpr Encoding BIG5 = by_iconv("Big5", "BIG5-HKSCS");
constexpr Encoding EUC_JP = by_iconv("EUC-JP", "EUC-JP");
constexpr Encoding ISO_2022_JP{
    "ISO-2022-JP", Reader::ICONV, "ISO-2022-JP", false, 1, false};
// The standard's Shift_JIS is Microsoft's code page 932, with its NEC and
// IBM rows.
constexpr Encoding SHIFT_JIS = by_iconv("Shift_JIS", "CP932");
// The standard's EUC-KR is Microsoft's code page 949 (Unified Hangul).
constexpr Encoding EUC_KR = by_iconv("EUC-KR", "CP949");
constexpr Encoding UTF_16BE{"UTF-16BE", Reader::ICONV, "UTF-16BE", false,
                            2,          false};
constexpr Encoding UTF_16LE{"UTF-16LE", Reader::ICONV, "UTF-16LE", false,
                            2,          false};

// The standard's labels of each encoding above, separated by blanks.
struct Labels {
  const Encoding& encoding;
  std::string_view labels;
};
const Labels LABELS[] = {
    {UTF_8,
     "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 "
     "x-unicode20utf8"},
    {IBM866, "866 cp866 csibm866 ibm866"},
    {ISO_8859_2,
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 "
     "iso_8859-2:1987 l2 latin2"},
    {ISO_8859_3,
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 "
     "iso_8859-3:1988 l3 latin3"},
    {ISO_8859_4,
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 "
     "iso_8859-4:1988 l4 latin4"},
    {ISO_8859_5,
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 "
     "iso_8859-5 iso_8859-5:1988"},
    {ISO_8859_6,
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 "
     "iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 "
     "iso_8859-6 iso_8859-6:1987"},
    {ISO_8859_7,
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 "
     "iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {ISO_8859_8,
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e "
     "iso-ir-138 iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual"},
    {ISO_8859_8_I, "csiso88598i iso-8859-8-i logical"},
    {ISO_8859_10,
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {ISO_8859_13, "iso-8859-13 iso8859-13 iso885913"},
    {ISO_8859_14, "iso-8859-14 iso8859-14 iso885914"},
    {ISO_8859_15,
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {ISO_8859_16, "iso-8859-16"},
    {KOI8_R, "cskoi8r koi koi8 koi8-r koi8_r"},
    {KOI8_U, "koi8-ru koi8-u"},
    {MACINTOSH, "csmacintosh mac macintosh x-mac-roman"},
    {WINDOWS_874,
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {WINDOWS_1250, "cp1250 windows-1250 x-cp1250"},
    {WINDOWS_1251, "cp1251 windows-1251 x-cp1251"},
    {WINDOWS_1252,
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 "
     "iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 "
     "us-ascii windows-1252 x-cp1252"},
    {WINDOWS_1253, "cp1253 windows-1253 x-cp1253"},
    {WINDOWS_1254,
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 "
     "iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254"},
    {WINDOWS_1255, "cp1255 windows-1255 x-cp1255"},
    {WINDOWS_1256, "cp1256 windows-1256 x-cp1256"},
    {WINDOWS_1257, "cp1257 windows-1257 x-cp1257"},
    {WINDOWS_1258, "cp1258 windows-1258 x-cp1258"},
    {X_MAC_CYRILLIC, "x-mac-cyrillic x-mac-ukrainian"},
    {GBK,
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk "
     "iso-ir-58 x-gbk"},
    {GB18030, "gb18030"},
    {BIG5, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {EUC_JP, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {ISO_2022_JP, "csiso2022jp iso-2022-jp"},
    {SHIFT_JIS,
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {EUC_KR,
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 "
     "ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {UTF_16BE, "unicodefffe utf-16be"},
    {UTF_16LE,
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
};

// The standard's ASCII white space.
constexpr std::string_view ASCII_WHITESPACE = "\t\n\f\r ";

bool is_ascii_whitespace(char c) {
  return ASCII_WHITESPACE.find(c) != std::string_view::npos;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The prescan looks no further than browsers do.
constexpr std::size_t PRESCAN_BYTES = 1024;

// The label in a <meta content="..."> value, by the HTML standard's
// "extracting a character encoding from a meta element"; nullopt when
// there is none.
std::optional<std::string_view> charset_in_meta_content(std::string_view s) {
  const std::string lower = to_lower_ascii(s);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = lower.find("charset", pos);
    if (at == std::string_view::npos) return std::nullopt;
    pos = at + 7;
    while (pos < s.size() && is_ascii_whitespace(s[pos])) ++pos;
    // "charset" not followed by '=': look for the next one from here.
    if (pos == s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && is_ascii_whitespace(s[pos])) ++pos;
    if (pos == s.size()) return std::nullopt;
    const char c = s[pos];
    if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return s.substr(pos + 1, close - pos - 1);
    }
    const std::size_t end = s.find_first_of("\t\n\f\r ;", pos);
    return s.substr(pos, end == std::string_view::npos ? end : end - pos);
  }
}

// The HTML standard's "prescan a byte stream to determine its encoding"
// over at most its first PRESCAN_BYTES. The standard gives up when the
// bytes run out anywhere, a tag cut in half included; so does this.
class Prescan {
 public:
  explicit Prescan(std::string_view bytes)
      : s_(bytes.substr(0, PRESCAN_BYTES)) {}

  const Encoding* run() {
    for (; pos_ < s_.size(); ++pos_) {
      const std::string_view rest = s_.substr(pos_);
      if (rest.starts_with("<!--")) {
        // Ends at the first "-->" after the '<'; "<!-->" is a whole one.
        const std::size_t end = s_.find("-->", pos_ + 2);
        if (end == std::string_view::npos) return nullptr;
        pos_ = end + 2;
      } else if (starts_with_ignoring_case(rest, "<meta") && rest.size() > 5 &&
                 (is_ascii_whitespace(rest[5]) || rest[5] == '/')) {
        pos_ += 5;
        if (const Encoding* encoding = meta()) return encoding;
        if (ran_out_) return nullptr;
      } else if (rest.size() >= 2 && rest[0] == '<' &&
                 (is_ascii_letter(rest[1]) ||
                  (rest.size() >= 3 && rest[1] == '/' &&
                   is_ascii_letter(rest[2])))) {
        pos_ = s_.find_first_of("\t\n\f\r >", pos_);
        if (pos_ == std::string_view::npos) return nullptr;
        while (attribute()) {
        }
        if (ran_out_) return nullptr;
      } else if (rest.starts_with("<!") || rest.starts_with("</") ||
                 rest.starts_with("<?")) {
        pos_ = s_.find('>', pos_ + 1);
        if (pos_ == std::string_view::npos) return nullptr;
      }
    }
    return nullptr;
  }

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };

  bool at_end() const { return pos_ >= s_.size(); }
  char byte() const { return s_[pos_]; }
  static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }

  // The standard's "get an attribute", names and values lower-cased.
  // nullopt when there is none: at a '>', or out of bytes (ran_out_).
  std::optional<Attribute> attribute() {
    while (!at_end() && (is_ascii_whitespace(byte()) || byte() == '/')) {
      ++pos_;
    }
    if (at_end()) return out_of_bytes();
    if (byte() == '>') return std::nullopt;
    Attribute a;
    for (;; ++pos_) {
      if (at_end()) return out_of_bytes();
      const char c = byte();
      if (c == '=' && !a.name.empty()) {
        ++pos_;
        return with_value(std::move(a));
      }
      if (is_ascii_whitespace(c)) break;
      if (c == '/' || c == '>') return a;
      a.name.push_back(lower(c));
    }
    while (!at_end() && is_ascii_whitespace(byte())) ++pos_;
    if (at_end()) return out_of_bytes();
    if (byte() != '=') return a;
    ++pos_;
    return with_value(std::move(a));
  }

  // The value part of "get an attribute", from just after the '='.
  std::optional<Attribute> with_value(Attribute a) {
    while (!at_end() && is_ascii_whitespace(byte())) ++pos_;
    if (at_end()) return out_of_bytes();
    const char first = byte();
    if (first == '"' || first == '\'') {
      for (++pos_;; ++pos_) {
        if (at_end()) return out_of_bytes();
        if (byte() == first) {
          ++pos_;
          return a;
        }
        a.value.push_back(lower(byte()));
      }
    }
    if (first == '>') return a;
    for (;; ++pos_) {
      if (at_end()) return out_of_bytes();
      const char c = byte();
      if (is_ascii_whitespace(c) || c == '>') return a;
      a.value.push_back(lower(c));
    }
  }

  std::optional<Attribute> out_of_bytes() {
    ran_out_ = true;
    return std::nullopt;
  }

  // The attributes of a <meta> tag, from just after "<meta"; the encoding
  // it declares, or nullptr.
  const Encoding* meta() {
    std::vector<std::string> names;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    // Set once a charset has been looked up, even when its label is
    // unknown: a "content" after a bad "charset" does not count.
    bool charset_seen = false;
    const Encoding* charset = nullptr;
    while (std::optional<Attribute> a = attribute()) {
      if (std::find(names.begin(), names.end(), a->name) != names.end()) {
        continue;
      }
      names.push_back(a->name);
      if (a->name == "http-equiv") {
        if (a->value == "content-type") got_pragma = true;
      } else if (a->name == "content") {
        const std::optional<std::string_view> label =
            charset_in_meta_content(a->value);
        const Encoding* encoding = label ? meta_encoding(*label) : nullptr;
        if (encoding != nullptr && !charset_seen) {
          charset_seen = true;
          charset = encoding;
          need_pragma = true;
        }
      } else if (a->name == "charset") {
        charset_seen = true;
        charset = meta_encoding(a->value);
        need_pragma = false;
      }
    }
    if (ran_out_ || !need_pragma || (*need_pragma && !got_pragma)) {
      return nullptr;
    }
    return charset;
  }

  // The encoding that a <meta> label declares: a page cannot be UTF-16 if
  // its ASCII bytes were read as ASCII to find the label, so UTF-8 is
  // meant; x-user-defined reads the ASCII bytes as windows-1252 does.
  static const Encoding* meta_encoding(std::string_view label) {
    if (equals_ignoring_case(trim(label, ASCII_WHITESPACE), "x-user-defined")) {
      return &WINDOWS_1252;
    }
    const Encoding* encoding = encoding_for_label(label);
    if (encoding == &UTF_16LE || encoding == &UTF_16BE) return &UTF_8;
    return encoding;
  }

  const std::string_view s_;
  std::size_t pos_ = 0;
  bool ran_out_ = false;
};

}  // namespace

const Encoding* encoding_for_label(std::string_view label) {
  const std::string name = to_lower_ascii(trim(label, ASCII_WHITESPACE));
  for (const Labels& entry : LABELS) {
    for (std::string_view rest = entry.labels; !rest.empty();) {
      const std::size_t blank = rest.find(' ');
      if (rest.substr(0, blank) == name) return &entry.encoding;
      rest.remove_prefix(blank == std::string_view::npos ? rest.size()
                                                         : blank + 1);
    }
  }
  return nullptr;
}

const Encoding& fallback_encoding() { return WINDOWS_1252; }

const Encoding* prescan_meta_encoding(std::string_view body) {
  return Prescan(body).run();
}

DeclaredEncoding declared_body_encoding(std::string_view body,
                                        std::string_view charset) {
  if (body.starts_with("\xEF\xBB\xBF")) return {&UTF_8, 3};
  if (body.starts_with("\xFF\xFE")) return {&UTF_16LE, 2};
  if (body.starts_with("\xFE\xFF")) return {&UTF_16BE, 2};
  if (const Encoding* encoding = encoding_for_label(charset)) {
    return {encoding, 0};
  }
  return {prescan_meta_encoding(body), 0};
}

}  // namespace corvaned
