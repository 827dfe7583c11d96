// The daemon as a process: the parts its threads share, the start of those
// threads, the iterations and the orderly stop.
//
// Ownership: run_daemon() makes one Daemon and never destroys it. The check
// workers are detached and wait on its queues until the process ends, and
// every thread is given the parts it uses by reference; nothing reaches
// them through a global.
#ifndef CORVANED_DAEMON_H_
#define CORVANED_DAEMON_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvaned/daemon_metrics.h"
#include "corvaned/event_reporter.h"
#include "corvaned/global_evaluation.h"
#include "corvaned/listed_urls.h"
#include "corvaned/records.h"
#include "corvaned/settings.h"
#include "corvaned/shutdown.h"
#include "corvaned/store.h"

namespace corvaned {

class MetricsServer;

class Daemon {
 public:
  // Takes the settings of the command line. Starts nothing.
  explicit Daemon(Settings settings);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the stop thread (stop_in_order), the signal thread, the result
  // stage and the check workers, in that order. Throws std::system_error
  // when a thread can't be made. Main thread only, once.
  void start_threads();

  // Serves --metrics when the settings ask for it. Throws
  // std::runtime_error naming the address when it can't be served. Main
  // thread only, once.
  void serve_metrics();

  // Runs iterations until SIGTERM or SIGINT, then leaves the process to
  // the stop thread, which ends it with status 0. Any error of an
  // iteration before the signal ends it with status 1. Main thread only.
  [[noreturn]] void run();

 private:
  // The stop thread: waits for the first signal, then stops in order
  // (shutdown.h) and ends the process with status 0, within its bounds
  // whatever the main thread is doing.
  [[noreturn]] void stop_in_order();

  // The text of /metrics, with the queue depths read now.
  std::string render_metrics();
  // Why /healthz answers 503 now, or nullopt (metrics_server.h).
  std::optional<std::string> health() const;

  // Constant after construction, apart from the overrides that each
  // iteration reads into settings_ (see settings.h).
  Settings settings_;
  double started_at_ = 0.0;  // steady_seconds_now() at construction
  // Any thread.
  DaemonMetrics metrics_;
  GlobalStats stats_;
  WorkQueue urlq_;
  ResultQueue logq_{RESULT_QUEUE_BOUND};
  ListedUrls listed_;
  Shutdown shutdown_;
  // Main thread only.
  TrellumReporter global_reporter_;
  GlobalEvaluation global_;
  std::unique_ptr<MetricsServer> metrics_server_;
};

// The body of the result-stage thread: a Redis store for `redis_host` (see
// stage_store_options), an event reporter for `trellum_hostname`, and the
// real take wait. Returns only when `shutdown` has stopped the stage; an
// error that escapes the stage ends the process with status 1. Its
// arguments must outlive the thread.
void log_thread(const Settings& settings, ResultQueue& logq, WorkQueue& urlq,
                GlobalStats& stats, const ListedUrls& listed,
                Shutdown& shutdown, DaemonMetrics& metrics);

// The Redis store's options for the stage: `redis_host`, REDIS_PORT,
// `timeout` (at least a second) for the connect and each command, and
// `metrics` for its counts.
Store::Options stage_store_options(const Settings& settings,
                                   DaemonMetrics& metrics);

// Descriptors that a check worker holds: its HTTP client's wake-up pair and
// its check's connection. A walk across several sites holds a few more for
// a while; a check that then finds none left is not the site's failure.
inline constexpr long DESCRIPTORS_PER_WORKER = 3;
// Those of everything else: the standard streams, the event and Redis
// connections, the metrics server, files read at start-up, the libraries'
// own.
inline constexpr long DESCRIPTORS_RESERVED = 64;

// The open-file limit below which the daemon does not start with `workers`
// check workers.
long descriptors_needed(long workers);

// The line logged at start-up when checks go through `proxy`: its URL with
// the password masked (mask_password() of url.h), and the hosts of
// `no_proxy` that are reached direct.
std::string proxy_line(const std::string& proxy, const std::string& no_proxy);

// Starts the daemon with the command line `args` and runs iterations until
// SIGTERM or SIGINT stops it in order (shutdown.h; status 0) or a fatal
// error ends it. Never returns: a bad command line exits with status 1 or 2
// (0 for the help listing), any error of an iteration with status 1.
[[noreturn]] void run_daemon(const std::vector<std::string>& args);

}  // namespace corvaned

#endif  // CORVANED_DAEMON_H_
