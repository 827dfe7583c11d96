#include "corvaned/main_loop.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "trellum/client.h"

#include "corvaned/check_list.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/global_evaluation.h"
#include "corvaned/log.h"
#include "corvaned/metrics_server.h"
#include "corvaned/page_check.h"
#include "corvaned/result_stage.h"
#include "corvaned/thread_name.h"
#include "corvaned/worker.h"

namespace corvaned {

LoopClock LoopClock::system() {
  return LoopClock{
      [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
      },
      [](double seconds) {
        using namespace std::chrono;
        // A delay near the largest whole number would overflow the
        // conversion inside sleep_for; a year at a time stays far from it.
        constexpr double STEP = 365.0 * 24 * 3600;
        while (seconds > 0) {
          const double step = std::min(seconds, STEP);
          std::this_thread::sleep_for(duration<double>(step));
          seconds -= step;
        }
      }};
}

MainLoop::MainLoop(Settings& settings, WorkQueue& urlq,
                   std::function<void()> evaluate, LoopClock clock)
    : settings_(settings),
      urlq_(urlq),
      evaluate_(std::move(evaluate)),
      clock_(std::move(clock)) {}

double sleep_time_after(double delay, double spent) {
  double sleep_time = delay - spent;
  if (sleep_time < 0) {
    // %d of the remainder: the fraction is dropped toward zero.
    log_line(fmt::format("INFO: sleeptime={}, changing it to 0",
                         static_cast<long long>(sleep_time)));
    daemon_metrics().iteration_overruns.add();
    sleep_time = 0;
  }
  return sleep_time;
}

std::string skipped_entries_line(std::size_t skipped) {
  return fmt::format(
      "INFO Skipped {} check-list entries whose check from an earlier "
      "iteration is still queued",
      skipped);
}

std::size_t MainLoop::queue_requests(std::vector<CheckRequest>& requests) {
  // A mark read as set just before a worker clears it costs one skipped
  // check, made up for at the next iteration.
  std::erase_if(queued_, [](const Queued& q) {
    return !q.still_queued->load(std::memory_order_relaxed);
  });
  std::unordered_map<std::string_view, std::size_t> waiting;
  for (const Queued& q : queued_) ++waiting[q.url];

  std::vector<Queued> added;
  std::size_t skipped = 0;
  for (CheckRequest& request : requests) {
    if (const auto it = waiting.find(request.url);
        it != waiting.end() && it->second > 0) {
      --it->second;
      ++skipped;
      continue;
    }
    request.still_queued = std::make_shared<std::atomic<bool>>(true);
    added.push_back(Queued{request.url, request.still_queued});
    urlq_.put(std::move(request));
  }
  // Only now: `waiting` points into the URLs of queued_.
  queued_.insert(queued_.end(), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  return skipped;
}

void MainLoop::run_iteration() {
  const double started = clock_.now_seconds();
  // The metrics time the parts on the steady clock itself: the loop's own
  // clock decides the sleep and nothing else.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point began = Steady::now();
  DaemonMetrics& m = daemon_metrics();
  m.iterations.add();
  m.last_iteration_start.set(started);
  m.last_iteration_start_time.set(unix_seconds_now());
  CheckList list =
      read_check_list(parse_maskel_file(settings_.infile), settings_.infile);
  // A fleet's daemons split the list between them: this one keeps the
  // entries of its own shard, before anything is queued.
  std::erase_if(list.requests, [this](const CheckRequest& request) {
    return !settings_.shard.owns(request.url);
  });
  if (list.hostname) settings_.site_hostname.set(std::move(*list.hostname));
  if (list.responsetime_warn) settings_.avg_resp_warn = *list.responsetime_warn;
  if (list.responsetime_crit) settings_.avg_resp_crit = *list.responsetime_crit;
  if (listed_ != nullptr) {
    ListedUrls::Set urls;
    for (const CheckRequest& request : list.requests) urls.insert(request.url);
    listed_->publish(std::move(urls));
  }
  if (stopping()) return;
  const Steady::time_point loaded = Steady::now();
  m.last_iteration_load.set(
      std::chrono::duration<double>(loaded - began).count());
  if (const std::size_t skipped = queue_requests(list.requests)) {
    log_line(skipped_entries_line(skipped));
  }
  m.last_iteration_queue.set(
      std::chrono::duration<double>(Steady::now() - loaded).count());

  const double spent = clock_.now_seconds() - started;
  clock_.sleep(sleep_time_after(static_cast<double>(settings_.delay), spent));
  // An iteration cut short has no average worth reporting.
  if (stopping()) return;
  evaluate_();
}

void run_daemon(const std::vector<std::string>& args) {
  // Before the first thread (the log's writer included) is started, so
  // that only the signal thread ever takes a stop signal.
  block_stop_signals();
  // Settings, queues and totals live as long as the process: the threads
  // started below are never joined.
  static Settings settings;
  try {
    settings = parse_command_line(args);
  } catch (const CommandLineExit& e) {
    if (e.on_stdout) die_on_stdout(e.status, e.what());
    die(e.status, e.what());
  }

  // libcurl's global set-up and the trust store must exist before any
  // thread runs a check.
  try {
    init_http_client();
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: cannot prepare page checks: {}", e.what()));
  }

  // A peer that hangs up (the event daemon, a site, the Redis server, the
  // reader of our standard output) must show as a failed write, not end the
  // process. This is the process's only place for it: the store's Redis
  // client writes with write(2) and relies on it.
  std::signal(SIGPIPE, SIG_IGN);
  // The check-list is read again at every iteration, so SIGHUP has nothing
  // to reload; a stray one (a closed terminal) must not end the daemon.
  std::signal(SIGHUP, SIG_IGN);

  // Each check worker keeps two descriptors for its HTTP client's wake-up
  // pair and opens a connection per check: the usual soft limit of 1024
  // runs out at a few hundred workers, and a check would then fail for a
  // reason that is ours, not the site's. The hard limit is the operator's.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // A bad client certificate or key must stop the daemon now, not at the
  // first result hours later.
  try {
    trellum::check_client_credentials(settings.trellum_cert,
                                      settings.trellum_key, settings.cacert);
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: event connection credentials: {}", e.what()));
  }

  daemon_metrics().start_time.set(unix_seconds_now());
  static GlobalStats stats;
  static WorkQueue urlq;
  static ResultQueue logq;
  static ListedUrls listed;
  static Shutdown shutdown;

  try {
    // Requests that no worker has taken are dropped at once; the workers
    // drop any that are queued later.
    start_signal_thread(shutdown,
                        [] { shutdown.count_dropped_queued(urlq.drop_all()); });
    // log_thread reports and ends the process on any error of its own.
    std::thread([] {
      name_this_thread("results");
      log_thread(settings, logq, urlq, stats, listed, shutdown);
    }).detach();
    start_workers(settings.num_threads, settings, urlq, logq, &shutdown);
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: cannot start threads: {}", e.what()));
  }

  static std::unique_ptr<MetricsServer> metrics_server;
  if (settings.metrics) {
    const double started_at = LoopClock::system().now_seconds();
    try {
      metrics_server = std::make_unique<MetricsServer>(
          *settings.metrics,
          [] {
            DaemonMetrics& m = daemon_metrics();
            m.queue_depth[0].set(static_cast<double>(urlq.approx_size()));
            m.queue_depth[1].set(static_cast<double>(logq.approx_size()));
            return render(m);
          },
          [started_at]() -> std::optional<std::string> {
            const double last = daemon_metrics().last_iteration_start.value();
            return health_problem(
                LoopClock::system().now_seconds(),
                std::isnan(last) ? std::nullopt : std::optional<double>(last),
                settings.delay, settings.timeout, started_at);
          });
    } catch (const std::exception& e) {
      die(1, fmt::format("corvaned: {}", e.what()));
    }
  }

  static GlobalEvaluation global(stats, settings);
  LoopClock clock = LoopClock::system();
  clock.sleep = [](double seconds) { shutdown.sleep_for(seconds); };
  MainLoop loop(
      settings, urlq, [] { global.evaluate_global_response(); },
      std::move(clock));
  loop.publish_urls_to(listed);
  loop.stop_on(shutdown);
  while (!shutdown.requested()) {
    try {
      loop.run_iteration();
    } catch (const std::exception& e) {
      // A check-list that can't be used and an event error of the global
      // evaluation both end the process with status 1, while an event error
      // on a site's result ends it with 2 (site_evaluation.cc). Operators'
      // supervisors tell the two apart: keep both statuses as they are.
      die(1, e.what());
    } catch (...) {
      die(1, "corvaned: unknown error in an iteration");
    }
  }

  shutdown.wait_for_running_checks(grace_period(settings.timeout));
  // The stage may be in a long take wait that began before the signal.
  logq.stop_waiting();
  shutdown.stop_stage();
  // Last: nothing is sent after this line.
  log_line(stopped_line(shutdown.tally()));
  exit_after_log(0);
}

}  // namespace corvaned
