// The decision core of the site evaluation: given one reported result and
// what its URL's stored record says, the new record and the events to send.
// No I/O: the site evaluation fetches the stored rc, sends and stores.
//
// Pure; may be called from any thread.
#ifndef CORVANED_SITE_DECISION_H_
#define CORVANED_SITE_DECISION_H_

#include <optional>
#include <string>
#include <vector>

#include "trellum/event.h"

#include "corvaned/last_check_record.h"
#include "corvaned/records.h"

namespace corvaned {

// What a result's rc text is compared with to tell a state change.
struct Baseline {
  enum class Kind {
    kFirstSeen,      // nothing known: never a state change
    kText,           // the rc text `rc`
    kDiffersAlways,  // a record whose rc is not a text: always a change
  };
  Kind kind = Kind::kFirstSeen;
  std::string rc;

  // Set while a state change has not reached the event daemon (its event
  // was dropped): what the daemon last learned of the URL, nullopt when
  // that is not known. While set, a result is a state change when it
  // differs from that (any result, when it is not known), whatever the
  // stored record holds: a change made during an outage is reported once
  // the event daemon is back, although the record already holds it, and a
  // URL back where the daemon last saw it is no change.
  bool change_owed = false;
  std::optional<std::string> announced_rc = std::nullopt;

  // The baseline that a stored value gives; an empty value is first seen.
  static Baseline from_stored(const StoredRc& stored);
};

// Whether a state change is owed to the event daemon, and what the daemon
// last learned of the URL (nullopt: not known); see Baseline.
struct OwedChange {
  bool change_owed = false;
  std::optional<std::string> announced_rc = std::nullopt;

  bool operator==(const OwedChange&) const = default;
};

struct SiteDecision {
  // The record to store, whatever becomes of the events.
  LastCheckRecord record;
  // 0 ok or 2 crit.
  int severity = 0;
  // The events in sending order: a state-change event when the rc text
  // differs from the baseline, then a perf event unless the result ends a
  // run of failures.
  std::vector<trellum::TrellumEvent::Fields> events;
  bool state_change = false;
  // What to remember of the URL once its events are sent: a change stays
  // owed while its event is dropped, and is settled once an event went out
  // or the URL is back where the event daemon last saw it. Without a state
  // change the two are the same.
  OwedChange owed_if_sent;
  OwedChange owed_if_dropped;
};

// Grades `result`, builds its record and decides its events, reported for
// `hostname`.
SiteDecision decide_site(const CheckResult& result, const Baseline& baseline,
                         const std::string& hostname);

}  // namespace corvaned

#endif  // CORVANED_SITE_DECISION_H_
