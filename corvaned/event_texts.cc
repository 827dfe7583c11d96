#include "corvaned/event_texts.h"

#include <fmt/format.h>

#include "corvaned/records.h"
#include "corvaned/text.h"

namespace corvaned {
namespace {

std::string site_message(const SiteTexts& t) {
  return fmt::format("{} Load time {} seconds", t.url, fixed6(t.load_seconds));
}

// "SITE-" and the URL. Event texts must be UTF-8 or the packet can't be
// made at all, and a failure word may carry bytes of a foreign error
// message, so every text is repaired on its way into an event.
std::string site_object(const SiteTexts& t) {
  return repair_utf8("SITE-" + t.url);
}

}  // namespace

std::string fixed6(double value) { return fmt::format("{:.6f}", value); }

trellum::TrellumEvent::Fields site_state_change_event(
    const std::string& hostname, const SiteTexts& t) {
  std::string data =
      t.severity != SEVERITY_OK
          ? fmt::format("{} Error occurred while loading site: {}{}", t.url,
                        t.rc, t.message)
          : site_message(t);
  return {STATE_CHANGE_EVENT, t.severity, hostname, site_object(t),
          repair_utf8(data)};
}

trellum::TrellumEvent::Fields site_perf_event(const std::string& hostname,
                                              const SiteTexts& t) {
  std::string data =
      site_message(t) + "|gauge=" + fixed6(t.load_seconds) + ";0.0;0.0;0.0;0.0";
  return {PERF_EVENT, t.severity, hostname, site_object(t), repair_utf8(data)};
}

std::string global_data(double average, double warn, double crit) {
  return fmt::format(
      "Average global site response time is {} seconds|gauge={};0.0;0.0;{};{}",
      fixed6(average), fixed6(average), fixed6(warn), fixed6(crit));
}

}  // namespace corvaned
