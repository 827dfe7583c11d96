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

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvaned/listen_address.h"

namespace corvaned {

// Why /healthz answers 503, or nullopt while the daemon is healthy: the
// main loop's last iteration started less than two delays plus one
// time-out ago (`now` and `last_start` in seconds on one clock; nullopt
// while no iteration has started).
std::optional<std::string> health_problem(double now,
                                          std::optional<double> last_start,
                                          long delay, long timeout,
                                          double started_at);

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
