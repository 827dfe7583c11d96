// Site evaluation: reports one result that the result stage does not put
// back. It looks up the URL's stored rc, lets the decision core grade the
// result and choose its events, sends them, and stores the new record.
//
// Runs on the result-stage thread only; everything it touches (store,
// reporter, rc memory) belongs to that thread.
#ifndef CORVANED_SITE_EVALUATION_H_
#define CORVANED_SITE_EVALUATION_H_

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "corvaned/listed_urls.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"

namespace corvaned {

struct DaemonMetrics;
class EventReporter;
class RecordStore;

// What the stage remembers of each URL it reported, so that a state change
// is seen while Redis can't answer and is not lost while the event daemon
// can't take it.
struct RcMemory {
  struct Entry {
    // The rc text of the URL's last record; `unsaved` while Redis holds an
    // older record than this one (its SET failed).
    std::string rc;
    bool unsaved = false;
    // A state change whose event was dropped, and what the event daemon
    // last learned of the URL (nullopt: not known); see Baseline.
    bool change_owed = false;
    std::optional<std::string> announced_rc;
    // The check-list "url" text the URL's results come from, for
    // forgetting the entry once that text has left the list.
    std::string listed_as;
  };
  std::unordered_map<std::string, Entry> by_url;

  // Forgets every URL whose `listed_as` is not in `listed`.
  void keep_only(const ListedUrls::Set& listed);
};

// The stage state that the evaluation works with. All members belong to
// the result-stage thread; the store and the reporter are the stage's. The
// evaluation counts checks, events and Redis error lines in `metrics`, which
// any thread may update.
struct StageState {
  // key_prefix + ":lastcheck"; a record key is key_base + ":" + url.
  std::string key_base;
  RecordStore* store = nullptr;
  EventReporter* reporter = nullptr;
  DaemonMetrics* metrics = nullptr;
  RcMemory memory;
};

// Reports one result (its `status` set by the stage when it ends a run of
// failures). Store failures are logged as "ERROR ..." lines and never stop
// the evaluation. When the event connection can't be opened or sending
// raises, writes four lines and ends the process with status 2, before the
// record is stored. Blocks for the store's and the event client's bounds.
void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings);

// Reports `results` in order, each as evaluate_site_result would, with the
// GETs of their stored records sent together first, and the SETs of their
// new records together last. A result whose URL an earlier one of the batch
// has takes that one's new record as its stored record. An event error
// stores the records of the results before it, then ends the process.
void evaluate_site_results(std::span<const CheckResult> results,
                           StageState& state, const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_SITE_EVALUATION_H_
