// The connection that carries site and global events to the event daemon,
// behind the EventReporter interface so that the result stage's and the
// global evaluation's decisions can be tested without a receiver.
//
// A reporter belongs to one thread.
#ifndef CORVANED_EVENT_REPORTER_H_
#define CORVANED_EVENT_REPORTER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "trellum/client.h"
#include "trellum/event.h"

#include "corvaned/settings.h"

namespace corvaned {

struct DaemonMetrics;

// The client for site and global events: host `trellum_hostname`, the
// default port, the client certificate and key, and `cacert` as the only
// trust anchors when set. Each blocking step is bounded by `timeout`, the
// lookup of the host name included (with the connect).
// Throws trellum::TrellumError when the credentials can't be used.
std::unique_ptr<trellum::TrellumClient> open_event_connection(
    const Settings& settings);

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
class TrellumReporter final : public EventReporter {
 public:
  enum class Outages { kTold, kSilent };

  TrellumReporter(const Settings& settings, DaemonMetrics& metrics,
                  Outages outages = Outages::kTold)
      : settings_(settings), metrics_(metrics), outages_(outages) {}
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

  std::unique_ptr<trellum::TrellumClient> connection_;
  std::uint64_t counted_opens_ = 0;  // of connection_
  // Events dropped since the outage began; 0 while the receiver takes them.
  long dropped_ = 0;
};

// "host:port" of the event daemon, for messages.
std::string event_daemon_address(const Settings& settings);

}  // namespace corvaned

#endif  // CORVANED_EVENT_REPORTER_H_
