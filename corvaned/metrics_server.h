// The HTTP endpoint of --metrics: GET /metrics (Prometheus text format
// 0.0.4), GET /healthz, and 404 for anything else, served on a thread of
// its own.
//
// Probes and scrapes must be answered at once whatever other clients do,
// and no client may slow the checks or take their descriptors. So the
// server is one thread that waits in poll(2) on every connection at once
// instead of a thread per connection, which a few idle connections could
// all hold (cpp-httplib, used here before, can only do the latter). It
// holds at most MAX_METRICS_CONNECTIONS connections; one more arriving
// drops the one that least deserves to stay (one that was already
// answered, else the oldest still sending its request head, else the
// oldest being answered). A request head must arrive whole within
// METRICS_IO_TIMEOUT of the accept and be at most METRICS_MAX_HEAD bytes;
// an answer must be taken within METRICS_IO_TIMEOUT. Every answer closes
// its connection (no keep-alive); a request body is not read. Rendering
// only reads atomics (see metrics.h), so a scrape never holds a lock that
// a check takes.
//
// Descriptors: the listening socket, one wake-up descriptor and at most
// MAX_METRICS_CONNECTIONS connections, whatever clients do. Connections
// beyond them wait in the kernel's listen backlog until the thread accepts
// them, which it does as soon as they come.
//
// Ownership: the server owns its thread and sockets; the destructor stops
// the thread, joins it and closes them. The callbacks are called on the
// server's thread only and must stay valid until the destructor returns.
#ifndef CORVANED_METRICS_SERVER_H_
#define CORVANED_METRICS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvaned/listen_address.h"

namespace corvaned {

inline constexpr std::size_t MAX_METRICS_CONNECTIONS = 32;
inline constexpr std::size_t METRICS_MAX_HEAD = 1024;
inline constexpr std::chrono::milliseconds METRICS_IO_TIMEOUT{2000};

// What /healthz judges, read at the moment of a probe. Times are seconds
// on one steady clock; nullopt for what has not happened yet.
struct HealthInputs {
  double now = 0.0;
  double started_at = 0.0;  // when the daemon started
  std::optional<double> last_iteration_start;
  // The start of the first iteration since this shard's check-list was
  // last read empty; nullopt while it is empty (nothing is owed).
  std::optional<double> checks_owed_since;
  // When the result stage last handled a result, retried or reported.
  std::optional<double> last_result;
  std::size_t workers = 0;
  std::size_t workers_running = 0;
  double newest_check_age = 0.0;  // of the checks running now; 0 for none
  double oldest_check_age = 0.0;
  long delay = 0;
  long timeout = 0;
};

// The limit of every rule of /healthz, in seconds: two delays and one
// time-out, which is what an iteration may take (a delay, stretched by
// its global evaluation's connect) twice over.
double health_limit(long delay, long timeout);

// Why /healthz answers 503, or nullopt while the daemon is healthy. It is
// unhealthy when, for health_limit() or longer:
// - no iteration has started (counted from the last one's start, or from
//   the daemon's before the first);
// - every check worker has been running the one check it runs now (at
//   least one worker);
// - no result has come back from any check while the check-list has
//   entries (counted from the last result, or from the first iteration
//   with entries when that is later).
// Pure.
std::optional<std::string> health_problem(const HealthInputs& in);

// The whole answer, status line to body, to a request whose head (request
// line and header lines, up to and including the blank line) is `head`.
// `render` gives the text of /metrics and `health` the reason of a 503.
// Pure apart from the two calls; a call that throws gives a 500.
std::string answer_request(
    std::string_view head, const std::function<std::string()>& render,
    const std::function<std::optional<std::string>()>& health);

class MetricsServer {
 public:
  // The text of /metrics.
  using Render = std::function<std::string()>;
  // nullopt while healthy, else the one-line reason for a 503.
  using Health = std::function<std::optional<std::string>()>;

  // Binds `address` and starts serving; clients may connect as soon as it
  // returns. Throws std::runtime_error naming the address when it can't be
  // bound, and std::system_error when the thread can't be started.
  MetricsServer(const ListenAddress& address, Render render, Health health);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port bound: the one asked for, or the kernel's choice for port 0.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvaned

#endif  // CORVANED_METRICS_SERVER_H_
