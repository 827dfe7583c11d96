#include "corvaned/event_reporter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/log.h"

namespace corvaned {

EventBackoff iteration_backoff(const Settings& settings) {
  // Both are at most a year (settings.h): no overflow.
  const std::chrono::milliseconds iteration = std::chrono::seconds(
      std::max(settings.delay, 0L) + std::max(settings.timeout, 1L));
  EventBackoff b;
  b.min = std::max(b.min, iteration);
  b.max = std::max(b.max, 4 * b.min);
  return b;
}

std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings, const EventBackoff& backoff,
    std::shared_ptr<trellum::Backoff> state) {
  trellum::TrellumClient::Options options;
  options.host = settings.trellum_hostname;
  options.cert = settings.trellum_cert;
  options.key = settings.trellum_key;
  options.cacert = settings.cacert;
  const std::chrono::milliseconds bound =
      std::chrono::seconds(std::max(settings.timeout, 1L));
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.write_timeout = bound;
  options.min_backoff = backoff.min;
  options.max_backoff = backoff.max;
  options.now = backoff.now;
  options.backoff = std::move(state);
  // Through the error stream's own writer: a standard error that nobody
  // reads must not hold up the stage or the main loop.
  options.error_sink = [](std::string_view message) {
    log_error_text(message);
  };
  return std::make_unique<trellum::TrellumClient>(std::move(options));
}

void TrellumReporter::open() {
  if (connection_) return;
  connection_ = open_event_connection(settings_, backoff_, backoff_state_);
  counted_opens_ = connection_->connections_made();
  metrics_.event_connection_opens.add(counted_opens_);
}

void TrellumReporter::count_opens() {
  const std::uint64_t made = connection_->connections_made();
  metrics_.event_connection_opens.add(made - counted_opens_);
  counted_opens_ = made;
}

std::string event_daemon_address(const Settings& settings) {
  return fmt::format("{}:{}", settings.trellum_hostname,
                     trellum::TRELLUM_DEFAULT_PORT);
}

bool TrellumReporter::send(const trellum::TrellumEvent& event) {
  open();
  const bool written = connection_->try_send_event(event);
  count_opens();
  if (outages_ == Outages::kSilent) return written;
  if (!written) {
    if (dropped_++ == 0) {
      log_line(fmt::format(
          "INFO Event daemon {} unreachable ({}): events are dropped until "
          "it is back",
          event_daemon_address(settings_), connection_->last_failure()));
    }
  } else if (dropped_ != 0) {
    log_line(fmt::format("INFO Event daemon {} is back; {} events were dropped",
                         event_daemon_address(settings_), dropped_));
    dropped_ = 0;
  }
  return written;
}

bool TrellumReporter::close() {
  if (!connection_) return false;
  connection_->close();
  connection_.reset();
  return true;
}

}  // namespace corvaned
