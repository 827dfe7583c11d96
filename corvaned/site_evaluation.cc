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
// credential. The failing result's record is not written, so its change is
// reported again after the restart.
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
// thread's memory is newer while a SET of it failed (or, within a batch,
// has not been answered yet), and stands in while Redis can't answer or has
// lost the record (a restart without persistence), so that a state change
// is never missed. `got` is the URL's GET outcome, if it has one; `memo` as
// BatchEvaluation's items hold it.
Baseline find_baseline(const std::string& key, const RecordStore::Fetched* got,
                       const RcMemory::Entry* memo, DaemonMetrics& metrics) {
  Baseline baseline;
  bool from_redis = false;
  if (got != nullptr) {
    if (got->error) {
      if (got->error->attempted()) {
        log_line(std::string("ERROR ") + got->error->what());
        metrics.redis_error_lines.add();
      }
    } else if (got->value && !got->value->empty()) {
      baseline = baseline_from_value(*got->value, key);
      from_redis = true;
    }
  }
  if (memo != nullptr) {
    if (!from_redis) baseline = Baseline{Baseline::Kind::kText, memo->rc};
    baseline.change_owed = memo->change_owed;
    baseline.announced_rc = memo->announced_rc;
  }
  return baseline;
}

}  // namespace

BatchEvaluation::BatchEvaluation(std::span<const CheckResult> results,
                                 StageState& state, const Settings& settings)
    : results_(results), state_(state), settings_(settings) {
  // Each result's URL gets its memory entry now if it had none. Entries stay
  // put while the map grows.
  items_.resize(results.size());
  std::unordered_map<std::string_view, std::size_t> seen_in_batch;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Item& item = items_[i];
    item.key = state.key_base + ":" + results[i].url;
    const auto [entry, made] = state.memory.by_url.try_emplace(results[i].url);
    item.entry = &entry->second;
    item.follows_in_batch = !seen_in_batch.try_emplace(entry->first, i).second;
    if (!made || item.follows_in_batch) item.memo = item.entry;
    if (!item.follows_in_batch &&
        (item.memo == nullptr || !item.memo->unsaved)) {
      item.fetched_at = keys_to_fetch_.size();
      keys_to_fetch_.push_back(item.key);
    }
  }
}

void BatchEvaluation::evaluate_next() {
  DaemonMetrics& metrics = *state_.metrics;
  const CheckResult& result = results_[next_];
  const Item& item = items_[next_];
  ++next_;
  RcMemory::Entry& memo = *item.entry;
  // The GETs of the whole batch, when the first result needs its own: any
  // line they give comes among that result's lines.
  if (!fetched_) fetched_ = state_.store->get_all(keys_to_fetch_);
  if (!is_answer(result)) {
    log_line("DEBUG: res[rc] is not an int: " + rc_text(result));
  }
  const Baseline baseline = find_baseline(
      item.key, item.fetched_at ? &(*fetched_)[*item.fetched_at] : nullptr,
      item.memo, metrics);
  const SiteDecision decision =
      decide_site(result, baseline, settings_.site_hostname.get());
  const std::string& rc = decision.record.rc;
  const bool answered =
      is_answer(result) || (result.is_soap() && rc == SOAP_VALUE_ERROR);
  metrics.count_check(result.is_soap() ? 1 : 0,
                      check_outcome(rc, answered, decision.severity));
  // Events take their time stamp when made: before the connection, as the
  // decision was taken.
  const std::vector<trellum::TrellumEvent> events(decision.events.begin(),
                                                  decision.events.end());

  const auto fail = [&](const std::string& what_was_sent,
                        const std::exception& error, const std::string& where) {
    finish();
    die_on_event_error(what_was_sent, error, where);
  };
  // The connection is opened even when there is nothing to send, so that a
  // bad credential shows at the first result, not at the first change.
  try {
    state_.reporter->open();
  } catch (const std::exception& error) {
    fail(fmt::format("opening the event connection to {}",
                     settings_.trellum_hostname),
         error, "opening the event connection for " + result.url);
  }
  bool change_sent = false;
  for (const trellum::TrellumEvent& event : events) {
    try {
      const bool written = state_.reporter->send(event);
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
  // Written now, its events being out; its answer is read by finish().
  state_.store->send_set(item.key, decision.record.to_json());
  written_.push_back(&memo);
}

void BatchEvaluation::finish() {
  const std::vector<std::optional<StoreError>> stored =
      state_.store->collect_sets();
  for (std::size_t i = 0; i < stored.size() && i < written_.size(); ++i) {
    if (stored[i] && stored[i]->attempted()) {
      log_line(std::string("ERROR ") + stored[i]->what());
      state_.metrics->redis_error_lines.add();
    }
    written_[i]->unsaved = stored[i].has_value();
  }
  written_.clear();
}

void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings) {
  evaluate_site_results(std::span<const CheckResult>(&result, 1), state,
                        settings);
}

void evaluate_site_results(std::span<const CheckResult> results,
                           StageState& state, const Settings& settings) {
  BatchEvaluation batch(results, state, settings);
  for (std::size_t i = 0; i < results.size(); ++i) batch.evaluate_next();
  batch.finish();
}

void RcMemory::keep_only(const ListedUrls::Set& listed) {
  std::erase_if(by_url, [&listed](const auto& entry) {
    return !listed.contains(entry.second.listed_as);
  });
}

}  // namespace corvaned
