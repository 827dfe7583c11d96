// The HTTP endpoint of --metrics: GET /metrics (Prometheus text format
// 0.0.4), GET /healthz, and 404 for anything else, served by cpp-httplib on
// a thread of its own.
//
// A scraper that misbehaves must not slow the checks: the server has two
// handler threads, short read and write time-outs, a small request limit,
// and no keep-alive beyond one request. Rendering only reads atomics (see
// metrics.h), so a scrape never holds a lock that a check takes.
//
// Ownership: the server owns its thread; the destructor stops the server
// and joins it. The callbacks must stay valid until then.
#ifndef CORVANED_METRICS_SERVER_H_
#define CORVANED_METRICS_SERVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvaned/listen_address.h"

namespace corvaned {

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

class MetricsServer {
 public:
  // The text of /metrics.
  using Render = std::function<std::string()>;
  // nullopt while healthy, else the one-line reason for a 503.
  using Health = std::function<std::optional<std::string>()>;

  // Binds `address` and starts serving. Throws std::runtime_error naming the
  // address when it can't be bound.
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
