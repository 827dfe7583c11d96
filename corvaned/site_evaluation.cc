#include "corvaned/site_evaluation.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "trellum/event.h"

#include "corvaned/http_fetch.h"
#include "corvaned/log.h"

namespace corvaned {
namespace {

constexpr const char* CONTENT_FAILURE = " (content failure)";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += fmt::format("\\u{:04x}", unit);
}

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// nullopt for a byte that does not start a valid, shortest-form sequence.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_utf8(
    std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return std::make_pair(std::uint32_t{b0}, std::size_t{1});
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  return std::make_pair(cp, len);
}

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD: an event whose texts are not UTF-8 can't be sent at all, and a
// failure word may carry bytes from a foreign error message.
std::string valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);  // nearly always
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const auto decoded = decode_utf8(s, i)) {
      out.append(s.substr(i, decoded->second));
      i += decoded->second;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// The kind of an error for the report, without RTTI name look-ups, which
// may need resources that the failure has just run out of.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const trellum::TrellumError*>(&e)) {
    return "trellum::TrellumError";
  }
  if (dynamic_cast<const std::system_error*>(&e)) return "std::system_error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "std::bad_alloc";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "std::runtime_error";
  return "std::exception";
}

// The four report lines of an event error that the connection let through,
// then the end of the process: an operator's supervisor restarts the daemon,
// whose start-up check then names a bad credential. The record is not
// stored, so the change is reported again after the restart.
[[noreturn]] void die_on_event_error(const std::string& what_was_sent,
                                     const std::exception& e,
                                     const std::string& where) {
  log_line("ERROR Event error while " + what_was_sent);
  log_line("ERROR Error kind: " + error_kind(e));
  log_line(e.what());
  log_line("ERROR Raised in evaluate_site_result, " + where);
  die(2, fmt::format("corvaned: event connection failed: {}", e.what()));
}

std::string describe(const trellum::TrellumEvent& event) {
  return fmt::format("sending event flags={} rc={} hostname={} object={}",
                     event.flags(), event.rc(), event.hostname(),
                     event.objectname());
}

// What the new rc text is compared with.
struct Baseline {
  enum class Kind { kFirstSeen, kText, kDiffersAlways } kind = Kind::kFirstSeen;
  std::string rc;
};

Baseline baseline_from_memory(const RcMemory& memory, const std::string& url) {
  const auto it = memory.by_url.find(url);
  if (it == memory.by_url.end()) return {};
  return Baseline{Baseline::Kind::kText, it->second.rc};
}

Baseline baseline_from_stored(const std::string& value,
                              const std::string& key) {
  Json stored = Json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (stored.is_object()) {
    const auto it = stored.find("rc");
    if (it != stored.end()) {
      if (it->is_string()) {
        return Baseline{Baseline::Kind::kText, it->get<std::string>()};
      }
      return Baseline{Baseline::Kind::kDiffersAlways, {}};
    }
  }
  log_line(fmt::format(
      "ERROR Stored record under {} is not a JSON object with \"rc\"; it "
      "counts as a different rc",
      json_string(key)));
  return Baseline{Baseline::Kind::kDiffersAlways, {}};
}

// The stored record's rc. Redis is the record of each URL, but this
// thread's memory is newer while a SET of it failed, and stands in while
// Redis can't answer or has lost the record (a restart without
// persistence), so that a state change is never missed.
Baseline find_baseline(StageState& state, const std::string& key,
                       const std::string& url) {
  const auto memo = state.memory.by_url.find(url);
  if (memo != state.memory.by_url.end() && memo->second.unsaved) {
    return Baseline{Baseline::Kind::kText, memo->second.rc};
  }
  try {
    const std::optional<std::string> value = state.store->get(key);
    if (value && !value->empty()) return baseline_from_stored(*value, key);
  } catch (const StoreError& e) {
    if (e.attempted()) log_line(std::string("ERROR ") + e.what());
  }
  return baseline_from_memory(state.memory, url);
}

void store_record(StageState& state, const std::string& key,
                  const std::string& url, const LastCheckRecord& record) {
  RcMemory::Entry& memo = state.memory.by_url[url];
  memo.rc = record.rc;
  try {
    state.store->set(key, record.to_json());
    memo.unsaved = false;
  } catch (const StoreError& e) {
    if (e.attempted()) log_line(std::string("ERROR ") + e.what());
    memo.unsaved = true;
  }
}

}  // namespace

std::string fixed6(double value) { return fmt::format("{:.6f}", value); }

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
    const auto decoded = decode_utf8(s, i);
    if (!decoded) {
      append_u_escape(out, 0xfffd);
      ++i;
      continue;
    }
    const auto [cp, len] = *decoded;
    if (cp >= 0x20 && cp <= 0x7e) {
      out.push_back(c);
    } else if (cp > 0xffff) {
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
  if (expectedrc) {
    out += ", \"expectedrc\": [" + json_string(*expectedrc) + "]";
  }
  out += '}';
  return out;
}

std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings) {
  trellum::TrellumClient::Options options;
  options.host = settings.trellum_hostname;
  options.cert = settings.trellum_cert;
  options.key = settings.trellum_key;
  options.cacert = settings.cacert;
  const std::chrono::milliseconds bound =
      std::chrono::seconds(std::max(settings.timeout, 1L));
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.write_timeout = bound;
  return std::make_unique<trellum::TrellumClient>(std::move(options));
}

void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings) {
  const std::string rc = rc_text(result);
  if (!is_answer(result)) log_line("DEBUG: res[rc] is not an int: " + rc);

  const Elapsed elapsed = elapsed_of(result.start, result.end);
  LastCheckRecord record{result.url,
                         format_starttime(result.start),
                         format_elapsed(elapsed),
                         rc,
                         "",
                         result.opt ? result.opt->positive : "",
                         result.opt ? result.opt->negative : "",
                         std::nullopt};

  const double load = load_seconds(elapsed);
  const std::string site_message =
      fmt::format("{} Load time {} seconds", result.url, fixed6(load));
  const std::string site_data =
      site_message + "|gauge=" + fixed6(load) + ";0.0;0.0;0.0;0.0";
  const std::string object = valid_utf8("SITE-" + result.url);
  const std::string key = state.key_base + ":" + result.url;

  const Baseline baseline = find_baseline(state, key, result.url);

  const ExpectedCodes expected = expected_codes(result);
  if (expected.from_entry) record.expectedrc = expected.codes.front();
  const bool content_failure = has_content_failure(result);
  if (content_failure) record.message = CONTENT_FAILURE;
  const int severity = site_severity(rc, expected, content_failure);

  std::vector<trellum::TrellumEvent> events;
  const bool changed =
      baseline.kind == Baseline::Kind::kDiffersAlways ||
      (baseline.kind == Baseline::Kind::kText && baseline.rc != rc);
  const std::string hostname = settings.site_hostname.get();
  if (changed) {
    std::string data =
        severity != SEVERITY_OK
            ? fmt::format("{} Error occurred while loading site: {}{}",
                          result.url, rc, record.message)
            : site_message;
    events.emplace_back(trellum::TrellumEvent::Fields{
        1, severity, hostname, object, valid_utf8(data)});
  }
  if (result.status != FLAG_SKIP_PERF_EVENT) {
    events.emplace_back(trellum::TrellumEvent::Fields{
        0, severity, hostname, object, valid_utf8(site_data)});
  }

  if (!state.connection) {
    try {
      state.connection = open_event_connection(settings);
    } catch (const std::exception& e) {
      die_on_event_error(fmt::format("opening the event connection to {}",
                                     settings.trellum_hostname),
                         e, "opening the event connection for " + result.url);
    }
  }
  for (const trellum::TrellumEvent& event : events) {
    try {
      state.connection->send_event(event);
    } catch (const std::exception& e) {
      die_on_event_error(describe(event), e,
                         event.flags() == 1 ? "sending the state-change event"
                                            : "sending the perf event");
    }
  }

  store_record(state, key, result.url, record);
}

}  // namespace corvaned
