// Site evaluation: reports one result that the result stage does not put
// back. It grades the result, compares its rc text with the URL's
// last-check record in Redis, sends a state-change event when the rc text
// changed and a perf event unless the result ends a run of failures, and
// then stores the new record.
//
// Runs on the result-stage thread only; everything it touches (store, event
// connection, rc memory) belongs to that thread.
#ifndef CORVANED_SITE_EVALUATION_H_
#define CORVANED_SITE_EVALUATION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trellum/client.h"

#include "corvaned/records.h"
#include "corvaned/result_rules.h"
#include "corvaned/settings.h"
#include "corvaned/store.h"

namespace corvaned {

// "%0.6f": fixed-point with six correctly rounded digits.
std::string fixed6(double value);

// A JSON string literal of UTF-8 text in pure ASCII: \" \\ \b \f \n \r \t,
// and \u with four lower-case hex digits for every other character outside
// blank..tilde (DEL included), as a surrogate pair beyond U+FFFF. A byte
// that is not part of valid UTF-8 becomes \ufffd.
std::string json_string(std::string_view utf8);

// "2024-03-01T12:00:05.123456", without the fraction when it is 0.
std::string format_starttime(LocalTime start);

// "0:01:15.250000", "1:00:03", "-1 day, 23:00:02", "2 days, 0:00:00".
std::string format_elapsed(const Elapsed& e);

// The record stored under each URL's key; members in this order.
struct LastCheckRecord {
  std::string url;
  std::string starttime;
  std::string elapsedtime;
  std::string rc;
  std::string message;
  std::string positive;
  std::string negative;
  std::optional<std::string> expectedrc;

  // One line of ASCII JSON with ", " and ": " separators.
  std::string to_json() const;
};

// What the stage remembers of each URL's last reported rc text, so that a
// state change is still seen while Redis can't answer. `unsaved` is set
// while Redis holds an older record than this one (its SET failed).
struct RcMemory {
  struct Entry {
    std::string rc;
    bool unsaved = false;
  };
  std::unordered_map<std::string, Entry> by_url;
};

// The stage state that the evaluation works with. All members belong to
// the result-stage thread.
struct StageState {
  // key_prefix + ":lastcheck"; a record key is key_base + ":" + url.
  std::string key_base;
  Store* store = nullptr;
  // The stage's event connection; opened here when null.
  std::unique_ptr<trellum::TrellumClient> connection;
  RcMemory memory;
};

// The client for site and global events: host `trellum_hostname`, the
// default port, the client certificate and key, and `cacert` as the only
// trust anchors when set. Each blocking step is bounded by `timeout`.
// Throws trellum::TrellumError when the credentials can't be used.
std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings);

// Reports one result (its `status` set by the stage when it ends a run of
// failures). Store failures are logged as "ERROR ..." lines and never stop
// the evaluation. When the event connection can't be opened or send_event
// raises, writes four lines and ends the process with status 2, before the
// record is stored. Blocks for the store's and the event client's bounds.
void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_SITE_EVALUATION_H_
