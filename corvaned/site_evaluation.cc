#include "corvaned/site_evaluation.h"

#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "trellum/event.h"

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/event_texts.h"
#include "corvaned/last_check_record.h"
#include "corvaned/log.h"
#include "corvaned/owed_change.h"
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
// is never missed. `got` is the URL's GET outcome, if it has one;
// `remembered` the rc of the entry that BatchEvaluation's item holds as
// `memo`, null when it holds none. What is owed is the caller's to add.
// `from_redis` tells whether the baseline is the rc that Redis holds now.
Baseline find_baseline(const std::string& key, const RecordStore::Fetched* got,
                       const std::string* remembered, DaemonMetrics& metrics,
                       bool& from_redis) {
  Baseline baseline;
  from_redis = false;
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
  if (remembered != nullptr && !from_redis) {
    baseline = Baseline{Baseline::Kind::kText, *remembered};
  }
  return baseline;
}

// Logs a failed command's error, unless it was refused in the back-off
// that an earlier line started.
void log_store_error(const StoreError& error, DaemonMetrics& metrics) {
  if (!error.attempted()) return;
  log_line(std::string("ERROR ") + error.what());
  metrics.redis_error_lines.add();
}

std::optional<std::string> optional_text(const std::string* text) {
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

bool same_text(const std::string* text,
               const std::optional<std::string>& other) {
  return text == nullptr ? !other : other && *text == *other;
}

// Takes in what Redis holds as owed for `url`, whose entry in `memory` is
// `memo`, read by `got` under `key`. A change owed by an earlier run tells
// what the event daemon really last learned, unless a change of the URL
// was reported since.
void take_in_owed(RcMemory& memory, RcMemory::Entry& memo,
                  const std::string& url, const RecordStore::Fetched& got,
                  const std::string& key, DaemonMetrics& metrics) {
  using OwedSync = RcMemory::OwedSync;
  if (got.error) {
    log_store_error(*got.error, metrics);
    return;  // still unread: read again with the URL's next result
  }
  std::optional<StoredOwedChange> stored;
  if (got.value) {
    stored = read_owed_change(*got.value);
    if (!stored) {
      log_line(fmt::format(
          "ERROR Stored owed change under {} is not a JSON object with "
          "\"listedas\" and \"announcedrc\"; it is replaced",
          json_string(key)));
      memo.set_owed_sync(OwedSync::kStale);
      return;
    }
  }
  if (stored && !memo.announced_unread) {
    memo.change_owed = true;
    memory.set_announced_rc(memo, stored->announced_rc);
    if (memo.listed_as(url).empty()) memo.set_listed_as(url, stored->listed_as);
  }
  const bool agrees =
      stored ? memo.change_owed &&
                   same_text(memory.announced_rc(memo), stored->announced_rc) &&
                   memo.listed_as(url) == stored->listed_as
             : !memo.change_owed;
  memo.set_owed_sync(agrees ? OwedSync::kAgrees : OwedSync::kStale);
}

}  // namespace

BatchEvaluation::BatchEvaluation(std::span<const CheckResult> results,
                                 StageState& state, const Settings& settings)
    : results_(results), state_(state), settings_(settings) {
  // Each result's URL gets its memory entry now if it had none. Entries stay
  // put while the map grows.
  items_.resize(results.size());
  std::unordered_set<const RcMemory::Entry*> seen_in_batch;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Item& item = items_[i];
    item.key = state.key_base + ":" + results[i].url;
    const auto [entry, made] = state.memory.find_or_make(results[i].url);
    item.entry = &entry;
    item.follows_in_batch = !seen_in_batch.insert(&entry).second;
    if (!made || item.follows_in_batch) item.memo = item.entry;
    if (!item.follows_in_batch &&
        (item.memo == nullptr || !item.memo->unsaved)) {
      item.fetched_at = keys_to_fetch_.size();
      keys_to_fetch_.push_back(item.key);
    }
    if (!item.follows_in_batch &&
        item.entry->owed_sync() == RcMemory::OwedSync::kUnread) {
      item.owed_fetched_at = keys_to_fetch_.size();
      keys_to_fetch_.push_back(state.owed_base + ":" + results[i].url);
    }
  }
}

void BatchEvaluation::evaluate_next() {
  DaemonMetrics& metrics = *state_.metrics;
  const CheckResult& result = results_[next_];
  const Item& item = items_[next_];
  ++next_;
  RcMemory& memory = state_.memory;
  RcMemory::Entry& memo = *item.entry;
  // The GETs of the whole batch, when the first result needs its own: any
  // line they give comes among that result's lines.
  if (!fetched_) fetched_ = state_.store->get_all(keys_to_fetch_);
  if (!is_answer(result)) {
    log_line("DEBUG: res[rc] is not an int: " + rc_text(result));
  }
  bool from_redis = false;
  Baseline baseline = find_baseline(
      item.key, item.fetched_at ? &(*fetched_)[*item.fetched_at] : nullptr,
      item.memo != nullptr ? &memory.rc(*item.memo) : nullptr, metrics,
      from_redis);
  if (item.owed_fetched_at) {
    take_in_owed(memory, memo, result.url, (*fetched_)[*item.owed_fetched_at],
                 keys_to_fetch_[*item.owed_fetched_at], metrics);
  }
  baseline.change_owed = memo.change_owed;
  baseline.announced_rc = optional_text(memory.announced_rc(memo));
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

  const OwedChange& owed =
      change_sent ? decision.owed_if_sent : decision.owed_if_dropped;
  const bool owed_changed =
      owed.change_owed != memo.change_owed ||
      !same_text(memory.announced_rc(memo), owed.announced_rc);
  const std::string& listed_as = retest_key(result);
  const bool relisted = memo.listed_as(result.url) != listed_as;
  memo.set_listed_as(result.url, listed_as);
  memo.change_owed = owed.change_owed;
  memory.set_announced_rc(memo, owed.announced_rc);
  memory.set_rc(memo, decision.record.rc);
  using OwedSync = RcMemory::OwedSync;
  if (change_sent && memo.owed_sync() == OwedSync::kUnread) {
    memo.announced_unread = true;
  }
  // What is owed goes to Redis before the record that makes it owed, so
  // that no end of the process can leave the record without it.
  bool owed_written = false;
  if (memo.owed_sync() == OwedSync::kStale ||
      (memo.owed_sync() == OwedSync::kAgrees &&
       (owed_changed || (relisted && owed.change_owed)))) {
    const std::string owed_key = state_.owed_base + ":" + result.url;
    if (owed.change_owed) {
      state_.store->send_set(
          owed_key, StoredOwedChange{listed_as, owed.announced_rc}.to_json());
    } else {
      state_.store->send_delete(owed_key);
    }
    written_.push_back(Written{&memo, true});
    owed_written = true;
  }
  // Written now, its events being out; its answer is read by finish(). A
  // record whose rc Redis already holds may wait for the next write: lost
  // to an end of the process, it would neither repeat nor hide a change.
  // Under a steady load that is most records, and one write per batch
  // instead of one per record.
  const bool harmless = from_redis && baseline.kind == Baseline::Kind::kText &&
                        baseline.rc == decision.record.rc &&
                        !decision.state_change && !owed_written &&
                        !item.follows_in_batch;
  if (harmless) {
    state_.store->queue_set(item.key, decision.record.to_json());
  } else {
    state_.store->send_set(item.key, decision.record.to_json());
  }
  written_.push_back(Written{&memo, false});
}

void BatchEvaluation::finish() {
  const std::vector<std::optional<StoreError>> stored =
      state_.store->collect_writes();
  for (std::size_t i = 0; i < stored.size() && i < written_.size(); ++i) {
    if (stored[i]) log_store_error(*stored[i], *state_.metrics);
    const bool failed = stored[i].has_value();
    RcMemory::Entry& entry = *written_[i].entry;
    if (written_[i].owed) {
      entry.set_owed_sync(failed ? RcMemory::OwedSync::kStale
                                 : RcMemory::OwedSync::kAgrees);
    } else {
      entry.unsaved = failed;
    }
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

void forget_unlisted(StageState& state, const ListedUrls::Set& listed) {
  const std::vector<std::string> urls = state.memory.keep_only(listed);
  if (urls.empty()) return;
  for (const std::string& url : urls) {
    state.store->send_delete(state.owed_base + ":" + url);
  }
  for (const std::optional<StoreError>& error : state.store->collect_writes()) {
    if (error) log_store_error(*error, *state.metrics);
  }
}

bool sweep_owed_changes(StageState& state, const ListedUrls::Set& listed,
                        const std::function<bool(std::string_view)>& owns) {
  std::vector<std::string> keys;
  try {
    keys = state.store->keys_with_prefix(state.owed_base + ":");
  } catch (const StoreError& error) {
    log_store_error(error, *state.metrics);
    return false;
  }
  if (keys.empty()) return true;
  bool answered = true;
  std::size_t removed = 0;
  const std::vector<RecordStore::Fetched> got = state.store->get_all(keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (got[i].error) {
      log_store_error(*got[i].error, *state.metrics);
      answered = false;
      continue;
    }
    // A value that can't be read is replaced by its URL's next result.
    const std::optional<StoredOwedChange> owed =
        got[i].value ? read_owed_change(*got[i].value) : std::nullopt;
    if (!owed || listed.contains(owed->listed_as) || !owns(owed->listed_as)) {
      continue;
    }
    state.store->send_delete(keys[i]);
    ++removed;
  }
  for (const std::optional<StoreError>& error : state.store->collect_writes()) {
    if (error) {
      log_store_error(*error, *state.metrics);
      answered = false;
      --removed;
    }
  }
  if (removed > 0) {
    log_line(fmt::format(
        "INFO Removed {} owed state changes of check-list entries that are "
        "no longer listed",
        removed));
  }
  return answered;
}

}  // namespace corvaned
