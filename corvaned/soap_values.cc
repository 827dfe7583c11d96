/*
 * Decides by scanning characters whether a text has the form of a schema type, and whether it
 * decodes to characters XML can carry. value_fits_type trims the text once and picks a helper by
 * type name; the helpers themselves accept no blanks around the value. Dates are read from left to
 * right: fits_date_part reports how far it got, and what is left goes to fits_timezone, which has
 * to account for the whole remainder. The caller gets only a yes or no, not the parsed value.
 */
#include "corvaned/soap_values.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "corvaned/text.h"

namespace corvaned {
namespace {

// An empty text fails, and the callers rely on that: it is what refuses a lone "+" or an exponent
// with nothing after the "e".
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Removes at most one sign, so "+-1" leaves "-1", which the digit check that follows then refuses.
std::string_view strip_sign(std::string_view s, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  return s;
}

// Compares magnitudes as unsigned numbers, with the sign kept apart. `min` has to be negative, or
// the negation below would not give its magnitude.
bool fits_integer(std::string_view s, std::int64_t min, std::int64_t max) {
  bool negative = false;
  std::string_view digits = strip_sign(s, negative);
  if (!all_digits(digits)) return false;
  const auto first = digits.find_first_not_of('0');
  // Leading zeros go before the length is judged, so a long zero-padded 7 still fits. A text of
  // zeros alone keeps one digit, because from_chars fails on an empty range.
  digits = first == std::string_view::npos ? "0" : digits.substr(first);
  // The largest 64-bit signed value has 19 digits, and any 19 digits fit in the unsigned
  // magnitude.
  if (digits.size() > 19) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (negative) {
    // Negating `min` directly would overflow for INT64_MIN. Adding 1 first avoids that: for -32768
    // it gives 32767, then 32768 after the final + 1.
    return magnitude <= static_cast<std::uint64_t>(-(min + 1)) + 1;
  }
  return magnitude <= static_cast<std::uint64_t>(max);
}

// [+-]? (digits ("." digits?)? | "." digits)
bool fits_decimal(std::string_view s) {
  bool negative = false;
  s = strip_sign(s, negative);
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return all_digits(s);
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = s.substr(dot + 1);
  // Either side of the dot may be missing, as in "5." and ".5", but not both.
  if (whole.empty() && fraction.empty()) return false;
  return (whole.empty() || all_digits(whole)) &&
         (fraction.empty() || all_digits(fraction));
}

bool fits_floating(std::string_view s) {
  // These names match in exact case only; "nan" and "+INF" fall through and fail as decimals.
  if (s == "INF" || s == "-INF" || s == "NaN") return true;
  const auto e = s.find_first_of("eE");
  if (e == std::string_view::npos) return fits_decimal(s);
  bool negative = false;
  // "-1.5E-7" is split into "-1.5" and "-7". The exponent has to be a whole number, and neither
  // part is checked for range.
  return fits_decimal(s.substr(0, e)) &&
         all_digits(strip_sign(s.substr(e + 1), negative));
}

// Checks only the upper bound, so callers that can't take 00 test for it themselves. The length
// test comes first because substr throws when `at` lies past the end. `value` is meaningful only
// when the result is true.
bool two_digits(std::string_view s, std::size_t at, int max, int& value) {
  if (at + 2 > s.size() || !all_digits(s.substr(at, 2))) return false;
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return value <= max;
}

// Z, or +hh:mm / -hh:mm up to 14:00; `rest` is what follows the value.
bool fits_timezone(std::string_view rest) {
  if (rest.empty() || rest == "Z") return true;
  int hh = 0, mm = 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') ||
      rest[3] != ':' || !two_digits(rest, 1, 14, hh) ||
      !two_digits(rest, 4, 59, mm)) {
    return false;
  }
  // The hour is at most 14 here, and at 14 only the full hour passes: "+14:00" fits, "+14:30" does
  // not.
  return hh < 14 || mm == 0;
}

// -?YYYY-MM-DD; a year of more than four digits has no leading zero, and
// the year 0000 does not exist. Sets `used` to the characters read.
bool fits_date_part(std::string_view s, std::size_t& used) {
  std::size_t i = 0;
  if (!s.empty() && s[0] == '-') i = 1;
  std::size_t year_end = i;
  while (year_end < s.size() && s[year_end] >= '0' && s[year_end] <= '9') {
    ++year_end;
  }
  const std::string_view year_text = s.substr(i, year_end - i);
  // With at most 18 digits the year can't overflow the 64-bit integer, so the result of from_chars
  // needs no check.
  if (year_text.size() < 4 || year_text.size() > 18) return false;
  if (year_text.size() > 4 && year_text[0] == '0') return false;
  std::int64_t year = 0;
  std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
  if (year == 0) return false;
  int month = 0, day = 0;
  // The six characters are "-MM-DD". Testing the length first keeps the indexing in bounds; for
  // "2024-02-29" year_end is 4 and `used` becomes 10.
  if (year_end + 6 > s.size() || s[year_end] != '-' ||
      !two_digits(s, year_end + 1, 12, month) || s[year_end + 3] != '-' ||
      !two_digits(s, year_end + 4, 31, day) || month == 0 || day == 0) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  // The month is known to be 1 to 12 by now, so the index stays inside the table.
  const int days = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return false;
  used = year_end + 6;
  return true;
}

bool fits_date(std::string_view s) {
  std::size_t used = 0;
  return fits_date_part(s, used) && fits_timezone(s.substr(used));
}

// date "T" hh:mm:ss(.s+)? timezone?; 24:00:00 stands for the end of a day.
bool fits_date_time(std::string_view s) {
  std::size_t i = 0;
  if (!fits_date_part(s, i)) return false;
  int hh = 0, mm = 0, ss = 0;
  // Nine characters, "Thh:mm:ss", must follow the date. Hour 24 is let through here and narrowed
  // down below, once the fraction has been read.
  if (i + 9 > s.size() || s[i] != 'T' || !two_digits(s, i + 1, 24, hh) ||
      s[i + 3] != ':' || !two_digits(s, i + 4, 59, mm) || s[i + 6] != ':' ||
      !two_digits(s, i + 7, 59, ss)) {
    return false;
  }
  i += 9;
  bool fraction_zero = true;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (s[i] != '0') fraction_zero = false;
      ++i;
    }
    // A dot needs at least one digit after it.
    if (i == start) return false;
  }
  // "24:00:00.000" passes, "24:00:00.5" does not.
  if (hh == 24 && (mm != 0 || ss != 0 || !fraction_zero)) return false;
  return fits_timezone(s.substr(i));
}

}  // namespace

// Stops at the first sequence that does not decode or character that is not allowed. An empty text
// passes.
bool is_xml_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<Utf8Char> c = decode_utf8_at(text, i);
    if (!c) return false;
    // decode_utf8_at has already refused surrogates and what lies beyond
    // U+10FFFF.
    const char32_t cp = c->code_point;
    const bool ok = cp == 0x9 || cp == 0xa || cp == 0xd ||
                    (cp >= 0x20 && cp <= 0xd7ff) ||
                    (cp >= 0xe000 && cp <= 0xfffd) || cp >= 0x10000;
    if (!ok) return false;
    i += c->length;
  }
  return true;
}

bool value_fits_type(std::string_view type, std::string_view text) {
  const std::string_view s = trim(text, BLANKS_AND_LINE_ENDS);
  if (type == "int") return fits_integer(s, INT32_MIN, INT32_MAX);
  if (type == "long") return fits_integer(s, INT64_MIN, INT64_MAX);
  if (type == "short") return fits_integer(s, INT16_MIN, INT16_MAX);
  if (type == "decimal") return fits_decimal(s);
  if (type == "float" || type == "double") return fits_floating(s);
  if (type == "boolean") {
    return s == "true" || s == "false" || s == "1" || s == "0";
  }
  if (type == "date") return fits_date(s);
  if (type == "dateTime") return fits_date_time(s);
  // A type name not listed above is no reason to refuse: "integer" accepts even "x".
  return true;
}

}  // namespace corvaned
