#include "corvaned/result_stage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/log.h"
#include "corvaned/owed_change.h"
#include "corvaned/result_rules.h"

namespace corvaned {
namespace {

// Sends through `inner`; once a stop was requested, each send happens under
// the stop's send lock (Shutdown::enter_send).
class StopGuardedReporter final : public EventReporter {
 public:
  StopGuardedReporter(EventReporter& inner, Shutdown* const& shutdown)
      : inner_(inner), shutdown_(shutdown) {}
  void open() override { inner_.open(); }
  bool send(const trellum::TrellumEvent& event) override {
    if (shutdown_ == nullptr || !shutdown_->requested()) {
      return inner_.send(event);
    }
    const std::unique_lock<std::mutex> lock = shutdown_->enter_send();
    return inner_.send(event);
  }
  bool close() override { return inner_.close(); }
  bool holds_connection() const override { return inner_.holds_connection(); }

 private:
  EventReporter& inner_;
  // The stage's own pointer, set by follow_shutdown().
  Shutdown* const& shutdown_;
};

}  // namespace

ResultStage::ResultStage(const Settings& settings, WorkQueue& urlq,
                         GlobalStats& stats, RecordStore& store,
                         EventReporter& reporter, DaemonMetrics& metrics,
                         std::chrono::milliseconds take_wait)
    : settings_(settings),
      urlq_(urlq),
      stats_(stats),
      metrics_(metrics),
      take_wait_(take_wait) {
  state_.key_base = settings.key_prefix + ":lastcheck";
  state_.owed_base = owed_key_base(settings.key_prefix);
  state_.store = &store;
  guarded_reporter_ =
      std::make_unique<StopGuardedReporter>(reporter, shutdown_);
  state_.reporter = guarded_reporter_.get();
  state_.metrics = &metrics;
}

ResultStage::~ResultStage() = default;

bool ResultStage::past_grace() {
  if (shutdown_ == nullptr || !shutdown_->requested()) return false;
  if (!grace_end_) {
    grace_end_ = shutdown_->requested_at() + grace_period(settings_.timeout);
  }
  return std::chrono::steady_clock::now() >= *grace_end_;
}

bool ResultStage::step(ResultQueue& logq) {
  const bool stopping = shutdown_ != nullptr && shutdown_->requested();
  std::vector<CheckResult> results;
  if (logq.take_some_for(stopping ? std::min<std::chrono::milliseconds>(
                                        take_wait_, STOPPING_TAKE_WAIT)
                                  : take_wait_,
                         RESULT_BATCH_MAX, results) == 0) {
    // Asked now, or the wait was cut short by the stop: not an idle
    // connection.
    if (shutdown_ != nullptr && shutdown_->requested()) return false;
    if (state_.reporter->holds_connection()) {
      log_line("DEBUG Closing trellum connection after timeout.");
      state_.reporter->close();
    }
    return false;
  }
  handle_all(std::move(results));
  return true;
}

void ResultStage::handle(CheckResult result) {
  std::vector<CheckResult> one;
  one.push_back(std::move(result));
  handle_all(std::move(one));
}

void ResultStage::handle_all(std::vector<CheckResult> results) {
  if (listed_ != nullptr) {
    const auto [urls, version] = listed_->latest();
    if (urls && version != listed_version_) {
      forget_unlisted(state_, *urls);
      listed_version_ = version;
    }
    // Once per run, as soon as Redis answers: what entries that left the
    // list while the daemon was down still owe.
    if (urls && !owed_swept_ &&
        (shutdown_ == nullptr || !shutdown_->requested())) {
      owed_swept_ = sweep_owed_changes(
          state_, *urls,
          [this](std::string_view url) { return settings_.shard.owns(url); });
    }
  }
  // Every verdict first, with no line or other effect yet: they tell which
  // results are reported, so that the evaluation can read their stored
  // records in one round trip. The rest goes result by result, each one's
  // lines and work done before the next is touched, so that an event error
  // that ends the process leaves the later results untouched.
  std::vector<RetestVerdict> verdicts;
  verdicts.reserve(results.size());
  std::vector<CheckResult> reported;
  reported.reserve(results.size());
  for (CheckResult& result : results) {
    RetestVerdict& verdict = verdicts.emplace_back(retest_.on_result(result));
    if (verdict.resubmit) continue;
    if (verdict.final_failure) result.status = FLAG_SKIP_PERF_EVENT;
    reported.push_back(std::move(result));
  }
  BatchEvaluation evaluation(reported, state_, settings_);
  auto next_reported = reported.begin();
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (past_grace()) {
      shutdown_->count_unreported(results.size() - i);
      break;
    }
    const RetestVerdict& verdict = verdicts[i];
    const bool stopping = shutdown_ != nullptr && shutdown_->requested();
    if (verdict.resubmit && stopping) {
      // No worker would take it, and an unconfirmed failure must not be
      // reported.
      shutdown_->count_dropped_retry();
      continue;
    }
    if (verdict.line) log_line(*verdict.line);
    if (verdict.resubmit) {
      metrics_.retries.add();
      urlq_.put(resubmission_of(results[i]));
      continue;
    }
    if (stopping) shutdown_->count_reported();
    if (verdict.final_failure) metrics_.final_failures.add();

    const CheckResult& result = *next_reported++;
    const double seconds = load_seconds(elapsed_of(result.start, result.end));
    stats_.add(seconds);
    metrics_.check_duration[result.is_soap() ? 1 : 0].observe(seconds);
    evaluation.evaluate_next();
  }
  evaluation.finish();
  // For /healthz: results keep coming. Each result's in_flight token goes
  // with it when this returns, or lives on in its resubmission.
  if (!results.empty()) metrics_.last_result_handled.set(steady_seconds_now());
}

void ResultStage::run(ResultQueue& logq) {
  while (shutdown_ == nullptr || !shutdown_->stage_should_stop()) step(logq);
  // What waits arrived within the grace period.
  for (std::vector<CheckResult> results;
       logq.take_some_for(std::chrono::milliseconds(0), RESULT_BATCH_MAX,
                          results) > 0;
       results.clear()) {
    handle_all(std::move(results));
  }
  if (state_.reporter->holds_connection()) state_.reporter->close();
  shutdown_->stage_stopped();
}

}  // namespace corvaned
