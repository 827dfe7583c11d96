// Events: the texts and fields of the site and global events, and the
// connection that carries them to the event daemon.
//
// The builders are pure and may be called from any thread. An
// EventReporter belongs to one thread.
#ifndef CORVANED_EVENTS_H_
#define CORVANED_EVENTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "trellum/client.h"
#include "trellum/event.h"

#include "corvaned/settings.h"

namespace corvaned {

// Event kinds, as an event's flags tell them.
inline constexpr int PERF_EVENT = 0;
inline constexpr int STATE_CHANGE_EVENT = 1;

// "%0.6f": fixed-point with six correctly rounded digits.
std::string fixed6(double value);

// The texts of one site result's events.
struct SiteTexts {
  std::string url;
  std::string rc;       // the rc text
  std::string message;  // the record's message: "" or " (content failure)"
  double load_seconds = 0.0;
  int severity = 0;
};

// The state-change event of a site: its data is the site message when the
// grade is ok, and names the rc (and a content failure) otherwise.
trellum::TrellumEvent::Fields site_state_change_event(
    const std::string& hostname, const SiteTexts& texts);

// The perf event of a site: the site message and its gauge.
trellum::TrellumEvent::Fields site_perf_event(const std::string& hostname,
                                              const SiteTexts& texts);

// "Average global site response time is %0.6f seconds|gauge=..." as both
// global events carry it.
std::string global_data(double average, double warn, double crit);

// The client for site and global events: host `trellum_hostname`, the
// default port, the client certificate and key, and `cacert` as the only
// trust anchors when set. Each blocking step is bounded by `timeout`.
// Throws trellum::TrellumError when the credentials can't be used.
std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings);

// Where the result stage sends site events: a connection that is opened
// when first needed and held until closed. The stage takes it from outside
// so that its decisions can be tested without a receiver.
class EventReporter {
 public:
  virtual ~EventReporter() = default;

  // Makes the connection when none is held. Throws what the event client
  // throws when it can't be made (bad credentials, no socket).
  virtual void open() = 0;

  // Sends one event over the held connection, opening one first when none
  // is held. Returns whether the event was written; delivery failures are
  // absorbed as the event client absorbs them. Throws only what send_event
  // lets through.
  virtual bool send(const trellum::TrellumEvent& event) = 0;

  // Closes and drops the held connection; false when none was held.
  virtual bool close() = 0;

  virtual bool holds_connection() const = 0;
};

// The real reporter: a TrellumClient made by open_event_connection.
// `settings` must outlive it. One thread uses it.
//
// An outage of the event daemon is told on standard output twice: one INFO
// line when the first event is dropped, naming the receiver and the reason
// (refused, time-out, certificate rejected, ...), and one when an event
// goes out again, with the count dropped in between. The event client's
// own message stays as it is on the error stream.
class TrellumReporter final : public EventReporter {
 public:
  explicit TrellumReporter(const Settings& settings) : settings_(settings) {}
  TrellumReporter(const TrellumReporter&) = delete;
  TrellumReporter& operator=(const TrellumReporter&) = delete;

  void open() override;
  bool send(const trellum::TrellumEvent& event) override;
  bool close() override;
  bool holds_connection() const override { return connection_ != nullptr; }

 private:
  // Adds the connections made since the last count to the metrics.
  void count_opens();

  const Settings& settings_;
  std::unique_ptr<trellum::TrellumClient> connection_;
  std::uint64_t counted_opens_ = 0;  // of connection_
  // Events dropped since the outage began; 0 while the receiver takes them.
  long dropped_ = 0;
};

// "host:port" of the event daemon, for messages.
std::string event_daemon_address(const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_EVENTS_H_
