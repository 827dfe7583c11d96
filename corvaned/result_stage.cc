#include "corvaned/result_stage.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "corvaned/log.h"
#include "corvaned/result_rules.h"

namespace corvaned {
namespace {

Store::Options store_options(const Settings& settings,
                             const ResultStage::Options& options) {
  Store::Options o;
  o.host = settings.redis_host;
  o.port = REDIS_PORT;
  o.timeout = std::chrono::seconds(std::max(settings.timeout, 1L));
  o.min_backoff = options.store_min_backoff;
  o.max_backoff = options.store_max_backoff;
  if (options.store_clock) o.now = options.store_clock;
  return o;
}

}  // namespace

ResultStage::ResultStage(const Settings& settings, WorkQueue& urlq,
                         GlobalStats& stats, Options options)
    : settings_(settings),
      urlq_(urlq),
      stats_(stats),
      options_(options),
      store_(store_options(settings, options)) {
  state_.key_base = settings.key_prefix + ":lastcheck";
  state_.store = &store_;
}

bool ResultStage::step(ResultQueue& logq) {
  std::optional<CheckResult> result = logq.take_for(options_.take_wait);
  if (!result) {
    if (state_.connection) {
      log_line("DEBUG Closing trellum connection after timeout.");
      state_.connection->close();
      state_.connection.reset();
    }
    return false;
  }
  handle(std::move(*result));
  return true;
}

void ResultStage::handle(CheckResult result) {
  const std::string& key = retest_key(result);
  const auto entry = site_retest_list_.find(key);
  if (!is_answer(result)) {
    if (entry == site_retest_list_.end()) {
      log_line(fmt::format(
          "INFO Resubmitting because of site failure(res[rc]={}): {}",
          rc_text(result), result.url));
      urlq_.put(resubmission_of(result));
      site_retest_list_.emplace(key, SITE_RETRY_COUNT);
      return;
    }
    if (entry->second > 0) {
      --entry->second;
      urlq_.put(resubmission_of(result));
      return;
    }
    log_line("INFO Final resubmission resulted in another failure: " +
             result.url);
    site_retest_list_.erase(entry);
    result.status = FLAG_SKIP_PERF_EVENT;
  } else if (entry != site_retest_list_.end()) {
    log_line(fmt::format(
        "INFO Resubmission resulted in a successful response(res[rc]={}): {}",
        rc_text(result), result.url));
    site_retest_list_.erase(entry);
  }

  stats_.add(load_seconds(elapsed_of(result.start, result.end)));
  evaluate_site_result(result, state_, settings_);
}

void ResultStage::run(ResultQueue& logq) {
  for (;;) step(logq);
}

std::optional<int> ResultStage::retries_left(const std::string& key) const {
  const auto it = site_retest_list_.find(key);
  if (it == site_retest_list_.end()) return std::nullopt;
  return it->second;
}

void log_thread(const Settings& settings, ResultQueue& logq, WorkQueue& urlq,
                GlobalStats& stats) {
  try {
    ResultStage stage(settings, urlq, stats, ResultStage::Options{});
    stage.run(logq);
  } catch (const std::exception& e) {
    // Without this thread no result would ever be reported again.
    die(1, fmt::format("corvaned: result stage failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: result stage failed");
  }
}

}  // namespace corvaned
