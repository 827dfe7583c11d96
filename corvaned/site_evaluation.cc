#include "corvaned/site_evaluation.h"

#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "trellum/event.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/event_texts.h"
#include "corvaned/last_check_record.h"
#include "corvaned/log.h"
#include "corvaned/result_rules.h"
#include "corvaned/site_decision.h"
#include "corvaned/store.h"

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

// One result of a batch on its way through the evaluation.
struct Evaluation {
  std::string key;
  // The URL's memory; null when nothing was remembered of it before the
  // batch and no earlier result of the batch has its URL.
  RcMemory::Entry* memo = nullptr;
  // An earlier result of the batch has the same URL: its record, not yet
  // stored, is this one's stored record.
  bool follows_in_batch = false;
  // Where this result's GET answer is among the batch's, if it has one.
  std::optional<std::size_t> fetched_at;
};

// The stored record's rc. Redis is the record of each URL, but this
// thread's memory is newer while a SET of it failed (or, within a batch,
// has not been sent yet), and stands in while Redis can't answer or has
// lost the record (a restart without persistence), so that a state change
// is never missed.
Baseline find_baseline(const Evaluation& e,
                       const std::vector<RecordStore::Fetched>& fetched,
                       DaemonMetrics& metrics) {
  Baseline baseline;
  bool from_redis = false;
  if (e.fetched_at) {
    const RecordStore::Fetched& got = fetched[*e.fetched_at];
    if (got.error) {
      if (got.error->attempted()) {
        log_line(std::string("ERROR ") + got.error->what());
        metrics.redis_error_lines.add();
      }
    } else if (got.value && !got.value->empty()) {
      baseline = baseline_from_value(*got.value, e.key);
      from_redis = true;
    }
  }
  if (e.memo != nullptr) {
    if (!from_redis) baseline = Baseline{Baseline::Kind::kText, e.memo->rc};
    baseline.change_owed = e.memo->change_owed;
    baseline.announced_rc = e.memo->announced_rc;
  }
  return baseline;
}

}  // namespace

void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings) {
  evaluate_site_results(std::span<const CheckResult>(&result, 1), state,
                        settings);
}

void evaluate_site_results(std::span<const CheckResult> results,
                           StageState& state, const Settings& settings) {
  DaemonMetrics& metrics = *state.metrics;
  // Each result's URL gets its memory entry now if it had none; such an
  // entry stays out of the baseline of the result that made it. Entries
  // stay put while the map grows.
  std::vector<Evaluation> batch(results.size());
  std::vector<RcMemory::Entry*> entries(results.size());
  std::vector<std::string> keys_to_fetch;
  std::unordered_map<std::string_view, std::size_t> seen_in_batch;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Evaluation& e = batch[i];
    e.key = state.key_base + ":" + results[i].url;
    const auto [entry, made] = state.memory.by_url.try_emplace(results[i].url);
    entries[i] = &entry->second;
    e.follows_in_batch = !seen_in_batch.try_emplace(entry->first, i).second;
    if (!made || e.follows_in_batch) e.memo = entries[i];
    if (!e.follows_in_batch && (e.memo == nullptr || !e.memo->unsaved)) {
      e.fetched_at = keys_to_fetch.size();
      keys_to_fetch.push_back(e.key);
    }
  }
  const std::vector<RecordStore::Fetched> fetched =
      state.store->get_all(keys_to_fetch);

  // The records go to Redis after the events of the whole batch, in one
  // round trip: each still after its own events. An event error ends the
  // process once the records of the results before it are stored, as their
  // events went out; its own record is not stored, so that its change is
  // reported again after the restart.
  std::vector<RecordStore::Entry> records;
  std::vector<RcMemory::Entry*> record_memos;
  const auto store_records = [&] {
    const std::vector<std::optional<StoreError>> stored =
        state.store->set_all(records);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (stored[i] && stored[i]->attempted()) {
        log_line(std::string("ERROR ") + stored[i]->what());
        metrics.redis_error_lines.add();
      }
      record_memos[i]->unsaved = stored[i].has_value();
    }
  };
  const auto fail = [&](const std::string& what_was_sent,
                        const std::exception& error, const std::string& where) {
    store_records();
    die_on_event_error(what_was_sent, error, where);
  };

  for (std::size_t i = 0; i < results.size(); ++i) {
    const CheckResult& result = results[i];
    const Evaluation& e = batch[i];
    RcMemory::Entry& memo = *entries[i];
    if (!is_answer(result)) {
      log_line("DEBUG: res[rc] is not an int: " + rc_text(result));
    }
    const Baseline baseline = find_baseline(e, fetched, metrics);
    const SiteDecision decision =
        decide_site(result, baseline, settings.site_hostname.get());
    const std::string& rc = decision.record.rc;
    const bool answered =
        is_answer(result) || (result.is_soap() && rc == SOAP_VALUE_ERROR);
    metrics.count_check(result.is_soap() ? 1 : 0,
                        check_outcome(rc, answered, decision.severity));
    // Events take their time stamp when made: before the connection, as
    // the decision was taken.
    const std::vector<trellum::TrellumEvent> events(decision.events.begin(),
                                                    decision.events.end());

    // The connection is opened even when there is nothing to send, so that
    // a bad credential shows at the first result, not at the first change.
    try {
      state.reporter->open();
    } catch (const std::exception& error) {
      fail(fmt::format("opening the event connection to {}",
                       settings.trellum_hostname),
           error, "opening the event connection for " + result.url);
    }
    bool change_sent = false;
    for (const trellum::TrellumEvent& event : events) {
      try {
        const bool written = state.reporter->send(event);
        const bool state_change = event.flags() == STATE_CHANGE_EVENT;
        if (state_change) change_sent = written;
        metrics.count_events(state_change, false, written ? 1 : 0,
                             written ? 0 : 1);
      } catch (const std::exception& error) {
        fail(describe(event), error,
             event.flags() == STATE_CHANGE_EVENT
                 ? "sending the state-change event"
                 : "sending the perf event");
      }
    }

    memo.listed_as = retest_key(result);
    const OwedChange& owed =
        change_sent ? decision.owed_if_sent : decision.owed_if_dropped;
    memo.change_owed = owed.change_owed;
    memo.announced_rc = owed.announced_rc;
    memo.rc = decision.record.rc;
    records.push_back({e.key, decision.record.to_json()});
    record_memos.push_back(&memo);
  }
  store_records();
}

void RcMemory::keep_only(const ListedUrls::Set& listed) {
  std::erase_if(by_url, [&listed](const auto& entry) {
    return !listed.contains(entry.second.listed_as);
  });
}

}  // namespace corvaned
