// The connection that carries site and global events to the event daemon,
// behind the EventReporter interface so that the result stage's and the
// global evaluation's decisions can be tested without a receiver.
//
// A reporter belongs to one thread.
#ifndef CORVANED_EVENT_REPORTER_H_
#define CORVANED_EVENT_REPORTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "trellum/client.h"
#include "trellum/event.h"

#include "corvaned/settings.h"

namespace corvaned {

struct DaemonMetrics;

// How an event connection backs off after a connect or handshake that ran
// into its bound, or a host name that gave no address: no attempt for
// `min`, doubling with each such attempt up to `max`, forgotten once a
// connection completes (trellum::TrellumClient::Options).
struct EventBackoff {
  // The result stage's: it sends at every result, so a second is enough
  // to spare the next events, and a minute keeps a return noticed soon.
  std::chrono::milliseconds min{1000};
  std::chrono::milliseconds max{60000};
  // Where the back-off reads the time; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now = nullptr;
};

// The global evaluation's back-off: it connects once an iteration, so the
// stage's second would be over long before its next attempt, and every
// iteration would wait out the bound again. Its back-off starts at one
// iteration as long as one with a failed attempt (`delay` and the connect
// bound, so that the next iteration makes no attempt) and doubles up to
// four of them (at least the stage's minute): in a long outage about one
// iteration in five waits out the bound, the others keep their length.
EventBackoff iteration_backoff(const Settings& settings);

// The client for site and global events: host `trellum_hostname`, the
// default port, the client certificate and key, and `cacert` as the only
// trust anchors when set. Each blocking step is bounded by `timeout`, the
// lookup of the host name included (with the connect). It backs off as
// `backoff` says, keeping its state in `state` when given (see
// trellum::TrellumClient::Options::backoff).
// Throws trellum::TrellumError when the credentials can't be used.
std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings, const EventBackoff& backoff = {},
    std::shared_ptr<trellum::Backoff> state = nullptr);

// Where events go: a connection that is opened when first needed and held
// until closed.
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

// The real reporter: a TrellumClient made by open_event_connection. Counts
// the connections it makes in `metrics`. `settings` and `metrics` must
// outlive it. One thread uses it.
//
// With Outages::kTold, an outage of the event daemon is told on standard
// output twice: one INFO line when the first event is dropped, naming the
// receiver and the reason (refused, time-out, certificate rejected, ...),
// and one when an event goes out again, with the count dropped in between.
// The event client's own message stays as it is on the error stream.
//
// Each connection is a new TrellumClient, but the back-off outlives it:
// a connection opened while the back-off that an earlier one started still
// runs makes no attempt, and its events are dropped at once.
class TrellumReporter final : public EventReporter {
 public:
  enum class Outages { kTold, kSilent };

  TrellumReporter(const Settings& settings, DaemonMetrics& metrics,
                  Outages outages = Outages::kTold, EventBackoff backoff = {})
      : settings_(settings),
        metrics_(metrics),
        outages_(outages),
        backoff_(std::move(backoff)) {}
  TrellumReporter(const TrellumReporter&) = delete;
  TrellumReporter& operator=(const TrellumReporter&) = delete;

  void open() override;
  bool send(const trellum::TrellumEvent& event) override;
  bool close() override;
  bool holds_connection() const override { return connection_ != nullptr; }

 private:
  // Adds the connections made since the last count to the metrics.
  void count_opens();

  // Constant after construction.
  const Settings& settings_;
  DaemonMetrics& metrics_;
  const Outages outages_;
  const EventBackoff backoff_;

  std::unique_ptr<trellum::TrellumClient> connection_;
  // The back-off of every connection_ in turn.
  const std::shared_ptr<trellum::Backoff> backoff_state_ =
      std::make_shared<trellum::Backoff>();
  std::uint64_t counted_opens_ = 0;  // of connection_
  // Events dropped since the outage began; 0 while the receiver takes them.
  long dropped_ = 0;
};

// "host:port" of the event daemon, for messages.
std::string event_daemon_address(const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_EVENT_REPORTER_H_
