/*
 * Builds the texts and fields of site and global events, and carries events to the event daemon
 * over one client kept between sends. The builders share no state; the reporter holds the client,
 * how many of its connections the metrics already include, and how many events the current outage
 * has cost. A send opens the client if needed, tries the event, counts new connections, and logs
 * only when an outage begins or ends.
 */
#include "corvaned/events.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/log.h"
#include "corvaned/records.h"
#include "corvaned/text.h"

namespace corvaned {
namespace {

std::string site_message(const SiteTexts& t) {
  return fmt::format("{} Load time {} seconds", t.url, fixed6(t.load_seconds));
}

// "SITE-" and the URL. Event texts must be UTF-8 or the packet can't be
// made at all, and a failure word may carry bytes of a foreign error
// message, so every text is repaired on its way into an event.
std::string site_object(const SiteTexts& t) {
  return repair_utf8("SITE-" + t.url);
}

}  // namespace

std::string fixed6(double value) { return fmt::format("{:.6f}", value); }

trellum::TrellumEvent::Fields site_state_change_event(
    const std::string& hostname, const SiteTexts& t) {
  // No separator stands between rc and message because a non-empty message brings its own blank:
  // "200" and " (content failure)" give "200 (content failure)".
  std::string data =
      t.severity != SEVERITY_OK
          ? fmt::format("{} Error occurred while loading site: {}{}", t.url,
                        t.rc, t.message)
          : site_message(t);
  return {STATE_CHANGE_EVENT, t.severity, hostname, site_object(t),
          repair_utf8(data)};
}

trellum::TrellumEvent::Fields site_perf_event(const std::string& hostname,
                                              const SiteTexts& t) {
  std::string data =
      site_message(t) + "|gauge=" + fixed6(t.load_seconds) + ";0.0;0.0;0.0;0.0";
  return {PERF_EVENT, t.severity, hostname, site_object(t), repair_utf8(data)};
}

std::string global_data(double average, double warn, double crit) {
  return fmt::format(
      "Average global site response time is {} seconds|gauge={};0.0;0.0;{};{}",
      fixed6(average), fixed6(average), fixed6(warn), fixed6(crit));
}

std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings) {
  trellum::TrellumClient::Options options;
  options.host = settings.trellum_hostname;
  options.cert = settings.trellum_cert;
  options.key = settings.trellum_key;
  options.cacert = settings.cacert;
  // A timeout of 0 or less becomes 1 second, so each step gets a positive bound; 5 gives 5000 ms.
  const std::chrono::milliseconds bound =
      std::chrono::seconds(std::max(settings.timeout, 1L));
  options.connect_timeout = bound;
  options.handshake_timeout = bound;
  options.write_timeout = bound;
  return std::make_unique<trellum::TrellumClient>(std::move(options));
}

void TrellumReporter::open() {
  // If making the client throws, none is held and the next call tries again.
  if (connection_) return;
  connection_ = open_event_connection(settings_);
  counted_opens_ = connection_->connections_made();
  daemon_metrics().event_connection_opens.add(counted_opens_);
}

void TrellumReporter::count_opens() {
  const std::uint64_t made = connection_->connections_made();
  // The client's count is a running total, so only the growth is added: 3 made with 1 already
  // counted adds 2. Needs a held client.
  daemon_metrics().event_connection_opens.add(made - counted_opens_);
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
  if (!written) {
    // Only the step from 0 to 1 logs; later drops just raise the count that the recovery line
    // reports.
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
  // The drop count is left alone, so an outage that spans several connections is still told once.
  connection_->close();
  connection_.reset();
  return true;
}

}  // namespace corvaned
