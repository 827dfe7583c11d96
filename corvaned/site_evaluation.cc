#include "corvaned/site_evaluation.h"

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "trellum/event.h"

#include "corvaned/last_check_record.h"
#include "corvaned/log.h"
#include "corvaned/result_rules.h"
#include "corvaned/site_decision.h"

namespace corvaned {
namespace {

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
// then the end of the process with status 2. The status differs from the
// global evaluation's 1 on purpose: it tells an operator's supervisor that
// the result stage, not an iteration, could not reach the event daemon. The
// supervisor restarts the daemon, whose start-up check then names a bad
// credential. The record is not stored, so the change is reported again
// after the restart.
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

Baseline baseline_from_value(const std::string& value, const std::string& key) {
  const StoredRc stored = read_stored_rc(value);
  if (stored.kind == StoredRc::Kind::kMalformed) {
    log_line(fmt::format(
        "ERROR Stored record under {} is not a JSON object with \"rc\"; it "
        "counts as a different rc",
        json_string(key)));
  }
  return Baseline::from_stored(stored);
}

// The stored record's rc. Redis is the record of each URL, but this
// thread's memory (`memo`, null for a URL it has not reported) is newer
// while a SET of it failed, and stands in while Redis can't answer or has
// lost the record (a restart without persistence), so that a state change
// is never missed.
Baseline stored_baseline(StageState& state, const std::string& key,
                         const RcMemory::Entry* memo) {
  if (memo != nullptr && memo->unsaved) {
    return Baseline{Baseline::Kind::kText, memo->rc};
  }
  try {
    const std::optional<std::string> value = state.store->get(key);
    if (value && !value->empty()) return baseline_from_value(*value, key);
  } catch (const StoreError& e) {
    if (e.attempted()) log_line(std::string("ERROR ") + e.what());
  }
  if (memo == nullptr) return {};
  return Baseline{Baseline::Kind::kText, memo->rc};
}

Baseline find_baseline(StageState& state, const std::string& key,
                       const RcMemory::Entry* memo) {
  Baseline baseline = stored_baseline(state, key, memo);
  if (memo != nullptr) {
    baseline.change_owed = memo->change_owed;
    baseline.announced_rc = memo->announced_rc;
  }
  return baseline;
}

// Keeps a state change owed while its event was dropped, and settles it
// once an event went out or the URL is back where the event daemon last
// saw it.
void remember_announcement(RcMemory::Entry& memo, const Baseline& baseline,
                           const SiteDecision& decision, bool change_sent) {
  if (decision.state_change) {
    if (change_sent) {
      memo.change_owed = false;
      memo.announced_rc.reset();
    } else if (!memo.change_owed) {
      memo.change_owed = true;
      memo.announced_rc = baseline.kind == Baseline::Kind::kText
                              ? std::optional<std::string>(baseline.rc)
                              : std::nullopt;
    }
  } else if (memo.change_owed && memo.announced_rc == decision.record.rc) {
    memo.change_owed = false;
    memo.announced_rc.reset();
  }
}

void store_record(StageState& state, const std::string& key,
                  RcMemory::Entry& memo, const LastCheckRecord& record) {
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

void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings) {
  if (!is_answer(result)) {
    log_line("DEBUG: res[rc] is not an int: " + rc_text(result));
  }
  const std::string key = state.key_base + ":" + result.url;
  // The URL's memory entry, made now for a URL not reported before; the
  // baseline must not see a fresh entry.
  const auto [entry, first_report] =
      state.memory.by_url.try_emplace(result.url);
  RcMemory::Entry& memo = entry->second;
  const Baseline baseline =
      find_baseline(state, key, first_report ? nullptr : &memo);
  const SiteDecision decision =
      decide_site(result, baseline, settings.site_hostname.get());
  // Events take their time stamp when made: before the connection, as the
  // decision was taken.
  const std::vector<trellum::TrellumEvent> events(decision.events.begin(),
                                                  decision.events.end());

  // The connection is opened even when there is nothing to send, so that
  // a bad credential shows at the first result, not at the first change.
  try {
    state.reporter->open();
  } catch (const std::exception& e) {
    die_on_event_error(fmt::format("opening the event connection to {}",
                                   settings.trellum_hostname),
                       e, "opening the event connection for " + result.url);
  }
  bool change_sent = false;
  for (const trellum::TrellumEvent& event : events) {
    try {
      const bool written = state.reporter->send(event);
      if (event.flags() == STATE_CHANGE_EVENT) change_sent = written;
    } catch (const std::exception& e) {
      die_on_event_error(describe(event), e,
                         event.flags() == STATE_CHANGE_EVENT
                             ? "sending the state-change event"
                             : "sending the perf event");
    }
  }

  memo.listed_as = retest_key(result);
  remember_announcement(memo, baseline, decision, change_sent);
  store_record(state, key, memo, decision.record);
}

void RcMemory::keep_only(const ListedUrls::Set& listed) {
  std::erase_if(by_url, [&listed](const auto& entry) {
    return !listed.contains(entry.second.listed_as);
  });
}

}  // namespace corvaned
