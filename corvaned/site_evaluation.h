// Site evaluation: reports the results that the result stage does not put
// back. For each it looks up the URL's stored rc, lets the decision core
// grade the result and choose its events, sends them, and stores the new
// record.
//
// Runs on the result-stage thread only; everything it touches (store,
// reporter, rc memory) belongs to that thread.
#ifndef CORVANED_SITE_EVALUATION_H_
#define CORVANED_SITE_EVALUATION_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvaned/listed_urls.h"
#include "corvaned/rc_memory.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/store.h"

namespace corvaned {

struct DaemonMetrics;
class EventReporter;

// The stage state that the evaluation works with. All members belong to
// the result-stage thread; the store and the reporter are the stage's. The
// evaluation counts checks, events and Redis error lines in `metrics`, which
// any thread may update.
struct StageState {
  // key_prefix + ":lastcheck"; a record key is key_base + ":" + url.
  std::string key_base;
  // owed_key_base(key_prefix); an owed change's key is owed_base + ":" + url.
  std::string owed_base;
  RecordStore* store = nullptr;
  EventReporter* reporter = nullptr;
  DaemonMetrics* metrics = nullptr;
  RcMemory memory;
};

// The evaluation of a batch of results, one result at a time and in order,
// so that the caller can put its own lines and work for each result right
// before that result's evaluation. The stored records of the whole batch
// are read in one round trip when the first result is evaluated. Each
// result's new record is written to Redis as soon as its events are sent,
// without waiting for the answer: a process that ends at any point has
// stored the record of every result whose events went out, but for the one
// in flight. The answers are read in one pass by finish().
//
// A result whose URL an earlier one of the batch has takes that one's new
// record as its stored record. Belongs to the result-stage thread; the
// results and the state must outlive it.
class BatchEvaluation {
 public:
  BatchEvaluation(std::span<const CheckResult> results, StageState& state,
                  const Settings& settings);
  BatchEvaluation(const BatchEvaluation&) = delete;
  BatchEvaluation& operator=(const BatchEvaluation&) = delete;

  // Reports the next result (its `status` set by the stage when it ends a
  // run of failures): grades it against its stored rc, sends its events,
  // then writes its record. GET failures are logged as "ERROR ..." lines
  // and never stop the evaluation. When the event connection can't be
  // opened or sending raises, finishes the batch so far (the records of
  // the results before it are stored, as their events went out), writes
  // four lines and ends the process with status 2; this result's record is
  // not written, so that its change is reported again after the restart.
  // Blocks for the store's and the event client's bounds.
  void evaluate_next();

  // Reads the answers of the records and owed changes written, logs an
  // "ERROR ..." line for each failed write, and notes in the rc memory
  // which of them Redis lacks. Call once, after the last evaluate_next().
  void finish();

 private:
  // One result of the batch on its way through the evaluation.
  struct Item {
    std::string key;
    // The URL's memory entry, made now when the URL had none.
    RcMemory::Entry* entry = nullptr;
    // Null when nothing was remembered of the URL before the batch and no
    // earlier result of the batch has it: such an entry stays out of the
    // baseline of the result that made it.
    RcMemory::Entry* memo = nullptr;
    // An earlier result of the batch has the same URL: its record, maybe not
    // yet stored, is this one's stored record.
    bool follows_in_batch = false;
    // Where this result's GET answer is among the batch's, if it has one.
    std::optional<std::size_t> fetched_at;
    // Where the answer of the GET of the URL's owed change is, if this
    // result reads it.
    std::optional<std::size_t> owed_fetched_at;
  };
  // A write whose answer finish() reads: the record, or the owed change.
  struct Written {
    RcMemory::Entry* entry;
    bool owed;
  };

  // Constant after construction.
  const std::span<const CheckResult> results_;
  StageState& state_;
  const Settings& settings_;

  std::vector<Item> items_;
  std::vector<std::string> keys_to_fetch_;
  std::optional<std::vector<RecordStore::Fetched>> fetched_;
  std::size_t next_ = 0;
  // The writes sent, in order.
  std::vector<Written> written_;
};

// Reports one result as a batch of one.
void evaluate_site_result(const CheckResult& result, StageState& state,
                          const Settings& settings);

// Reports `results` in order as BatchEvaluation does.
void evaluate_site_results(std::span<const CheckResult> results,
                           StageState& state, const Settings& settings);

// Forgets what the rc memory holds of URLs whose check-list text is no
// longer in `listed`, and removes their owed changes from Redis in one
// round trip. A failed removal is an "ERROR ..." line; the key stays until
// a daemon's sweep_owed_changes() removes it.
void forget_unlisted(StageState& state, const ListedUrls::Set& listed);

// Removes from Redis every owed change of a check-list entry that is not in
// `listed` but that `owns` says this daemon would check: what entries that
// left the list while no daemon ran leave behind. Entries of other shards
// are left to their daemons. Returns whether Redis answered every command;
// a failure is an "ERROR ..." line, and the caller tries again later.
bool sweep_owed_changes(StageState& state, const ListedUrls::Set& listed,
                        const std::function<bool(std::string_view)>& owns);

}  // namespace corvaned

#endif  // CORVANED_SITE_EVALUATION_H_
