#include "corvaned/result_stage.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "corvaned/log.h"
#include "corvaned/result_rules.h"

namespace corvaned {

Store::Options stage_store_options(const Settings& settings) {
  Store::Options o;
  o.host = settings.redis_host;
  o.port = REDIS_PORT;
  o.timeout = std::chrono::seconds(std::max(settings.timeout, 1L));
  return o;
}

ResultStage::ResultStage(const Settings& settings, WorkQueue& urlq,
                         GlobalStats& stats, RecordStore& store,
                         EventReporter& reporter,
                         std::chrono::milliseconds take_wait)
    : settings_(settings), urlq_(urlq), stats_(stats), take_wait_(take_wait) {
  state_.key_base = settings.key_prefix + ":lastcheck";
  state_.store = &store;
  state_.reporter = &reporter;
}

bool ResultStage::step(ResultQueue& logq) {
  const bool stopping = shutdown_ != nullptr && shutdown_->requested();
  std::optional<CheckResult> result =
      logq.take_for(stopping ? std::min<std::chrono::milliseconds>(
                                   take_wait_, STOPPING_TAKE_WAIT)
                             : take_wait_);
  if (!result) {
    // Asked now, or the wait was cut short by the stop: not an idle
    // connection.
    if (shutdown_ != nullptr && shutdown_->requested()) return false;
    if (state_.reporter->holds_connection()) {
      log_line("DEBUG Closing trellum connection after timeout.");
      state_.reporter->close();
    }
    return false;
  }
  handle(std::move(*result));
  return true;
}

void ResultStage::handle(CheckResult result) {
  if (listed_ != nullptr) {
    const auto [urls, version] = listed_->latest();
    if (urls && version != listed_version_) {
      state_.memory.keep_only(*urls);
      listed_version_ = version;
    }
  }
  const RetestVerdict verdict = retest_.on_result(result);
  const bool stopping = shutdown_ != nullptr && shutdown_->requested();
  if (verdict.resubmit && stopping) {
    // No worker would take it, and an unconfirmed failure must not be
    // reported.
    shutdown_->count_dropped_retry();
    return;
  }
  if (verdict.line) log_line(*verdict.line);
  if (verdict.resubmit) {
    urlq_.put(resubmission_of(result));
    return;
  }
  if (stopping) shutdown_->count_reported();
  if (verdict.final_failure) result.status = FLAG_SKIP_PERF_EVENT;

  stats_.add(load_seconds(elapsed_of(result.start, result.end)));
  evaluate_site_result(result, state_, settings_);
}

void ResultStage::run(ResultQueue& logq) {
  while (shutdown_ == nullptr || !shutdown_->stage_should_stop()) step(logq);
  // What waits arrived within the grace period.
  while (std::optional<CheckResult> result =
             logq.take_for(std::chrono::milliseconds(0))) {
    handle(std::move(*result));
  }
  if (state_.reporter->holds_connection()) state_.reporter->close();
  shutdown_->stage_stopped();
}

void log_thread(const Settings& settings, ResultQueue& logq, WorkQueue& urlq,
                GlobalStats& stats, const ListedUrls& listed,
                Shutdown& shutdown) {
  try {
    Store store(stage_store_options(settings));
    TrellumReporter reporter(settings);
    ResultStage stage(settings, urlq, stats, store, reporter);
    stage.follow_check_list(listed);
    stage.follow_shutdown(shutdown);
    stage.run(logq);
  } catch (const std::exception& e) {
    // Without this thread no result would ever be reported again.
    die(1, fmt::format("corvaned: result stage failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: result stage failed");
  }
}

}  // namespace corvaned
