/*
 * Builds the stored check record as text and reads the rc back from such text. The two format
 * functions turn times into strings, which a caller can place in LastCheckRecord's string fields.
 * to_json then passes each value through json_string, so arbitrary input bytes can't break the
 * quoting or leave ASCII. read_stored_rc goes the other way and reports unusable input by kind
 * instead of throwing.
 */
#include "corvaned/last_check_record.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "corvaned/text.h"

namespace corvaned {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += fmt::format("\\u{:04x}", unit);
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    const auto decoded = decode_utf8_at(s, i);
    if (!decoded) {
      append_u_escape(out, 0xfffd);
      ++i;
      continue;
    }
    const std::uint32_t cp = decoded->code_point;
    const std::size_t len = decoded->length;
    // The quote and backslash were handled in the switch, and a code point in this range is a
    // single byte, so c is the whole character.
    if (cp >= 0x20 && cp <= 0x7e) {
      out.push_back(c);
    } else if (cp > 0xffff) {
      // U+1F600 leaves v = 0xf600: the upper ten bits, 0x3d, give d83d and the lower ten, 0x200,
      // give de00.
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string format_starttime(LocalTime start) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 still gets a non-negative time of day:
  // one second before the epoch is 23:59:59 of the previous day.
  const auto day = floor<days>(start);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> t{start - day};
  std::string text = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      t.hours().count(), t.minutes().count(), t.seconds().count());
  if (t.subseconds().count() != 0) {
    text += fmt::format(".{:06}", t.subseconds().count());
  }
  return text;
}

// Expects only days to carry a sign, with seconds and microseconds counting forward from there:
// minus 3598 seconds is days -1 and seconds 82802, printed as "-1 day, 23:00:02". Hours aren't
// reduced modulo 24, so seconds must stay below 86400.
std::string format_elapsed(const Elapsed& e) {
  std::string text;
  if (e.days != 0) {
    const bool one = e.days == 1 || e.days == -1;
    text = fmt::format("{} {}, ", e.days, one ? "day" : "days");
  }
  text += fmt::format("{}:{:02}:{:02}", e.seconds / 3600, e.seconds / 60 % 60,
                      e.seconds % 60);
  if (e.microseconds != 0) text += fmt::format(".{:06}", e.microseconds);
  return text;
}

std::string LastCheckRecord::to_json() const {
  std::string out = "{";
  // Keys are written unescaped and so must be plain ASCII without quotes. A size above 1 means
  // that a member already follows the brace.
  auto member = [&out](const char* key, const std::string& value) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    out += json_string(value);
  };
  member("url", url);
  member("starttime", starttime);
  member("elapsedtime", elapsedtime);
  member("rc", rc);
  member("message", message);
  member("positive", positive);
  member("negative", negative);
  // Left out entirely when unset, never written as null; otherwise a list of one string.
  if (expectedrc) {
    out += ", \"expectedrc\": [" + json_string(*expectedrc) + "]";
  }
  out += '}';
  return out;
}

StoredRc read_stored_rc(std::string_view value) {
  // With exceptions off, a failed parse yields a discarded value, which is not an object and so
  // falls through to kMalformed.
  const Json stored = Json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (stored.is_object()) {
    const auto it = stored.find("rc");
    if (it != stored.end()) {
      // The type is tested first because get<std::string>() throws on a number or null.
      if (it->is_string()) {
        return StoredRc{StoredRc::Kind::kText, it->get<std::string>()};
      }
      return StoredRc{StoredRc::Kind::kNotText, {}};
    }
  }
  return StoredRc{StoredRc::Kind::kMalformed, {}};
}

}  // namespace corvaned
