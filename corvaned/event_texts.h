// The texts and fields of the site and global events: what each event
// says, apart from how it travels.
//
// Pure; may be called from any thread.
#ifndef CORVANED_EVENT_TEXTS_H_
#define CORVANED_EVENT_TEXTS_H_

#include <string>

#include "trellum/event.h"

namespace corvaned {

// Event kinds, as an event's flags tell them.
inline constexpr int PERF_EVENT = 0;
inline constexpr int STATE_CHANGE_EVENT = 1;

// "%0.6f": fixed-point with six correctly rounded digits.
std::string fixed6(double value);

// The texts of one site result's events.
struct SiteTexts {
  std::string url;
  std::string rc;       // the rc text
  std::string message;  // the record's message: "" or " (content failure)"
  double load_seconds = 0.0;
  int severity = 0;
};

// The state-change event of a site: its data is the site message when the
// grade is ok, and names the rc (and a content failure) otherwise.
trellum::TrellumEvent::Fields site_state_change_event(
    const std::string& hostname, const SiteTexts& texts);

// The perf event of a site: the site message and its gauge.
trellum::TrellumEvent::Fields site_perf_event(const std::string& hostname,
                                              const SiteTexts& texts);

// "Average global site response time is %0.6f seconds|gauge=..." as both
// global events carry it.
std::string global_data(double average, double warn, double crit);

}  // namespace corvaned

#endif  // CORVANED_EVENT_TEXTS_H_
