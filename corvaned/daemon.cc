#include "corvaned/daemon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "trellum/client.h"

#include "corvaned/http_fetch.h"
#include "corvaned/log.h"
#include "corvaned/main_loop.h"
#include "corvaned/metrics_server.h"
#include "corvaned/result_stage.h"
#include "corvaned/text.h"
#include "corvaned/thread_name.h"
#include "corvaned/url.h"
#include "corvaned/worker.h"

namespace corvaned {

Store::Options stage_store_options(const Settings& settings,
                                   DaemonMetrics& metrics) {
  Store::Options o;
  o.host = settings.redis_host;
  o.port = REDIS_PORT;
  o.timeout = std::chrono::seconds(std::max(settings.timeout, 1L));
  o.metrics = &metrics;
  return o;
}

std::string proxy_line(const std::string& proxy, const std::string& no_proxy) {
  std::string line =
      fmt::format("INFO Page checks and SOAP requests go through the proxy {}",
                  log_safe(mask_password(proxy)));
  if (!no_proxy.empty()) {
    line += fmt::format(", except to {}", log_safe(no_proxy));
  }
  return line;
}

void log_thread(const Settings& settings, ResultQueue& logq, WorkQueue& urlq,
                GlobalStats& stats, const ListedUrls& listed,
                Shutdown& shutdown, DaemonMetrics& metrics) {
  try {
    Store store(stage_store_options(settings, metrics));
    TrellumReporter reporter(settings, metrics);
    ResultStage stage(settings, urlq, stats, store, reporter, metrics);
    stage.follow_check_list(listed);
    stage.follow_shutdown(shutdown);
    stage.run(logq);
  } catch (const std::exception& e) {
    // Without this thread no result would ever be reported again.
    die(1, fmt::format("corvaned: result stage failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: result stage failed");
  }
}

Daemon::Daemon(Settings settings)
    : settings_(std::move(settings)),
      // The stage's reporter tells an outage of the event daemon; the
      // global events of every iteration would only tell it again.
      global_reporter_(settings_, metrics_, TrellumReporter::Outages::kSilent,
                       iteration_backoff(settings_)),
      global_(stats_, settings_, global_reporter_, metrics_) {
  metrics_.start_time.set(unix_seconds_now());
  started_at_ = steady_seconds_now();
}

Daemon::~Daemon() = default;

void Daemon::start_threads() {
  // The stop runs on a thread of its own, so that a main thread held up in
  // an iteration (a check-list on a mount that hangs, a connect to an event
  // daemon that never answers) can't hold the process past its bounds.
  std::thread([this] {
    name_this_thread("stop");
    stop_in_order();
  }).detach();
  // Requests that no worker has taken are dropped at once; the workers drop
  // any that are queued later.
  start_signal_thread(
      shutdown_, [this] { shutdown_.count_dropped_queued(urlq_.drop_all()); });
  // log_thread reports and ends the process on any error of its own.
  std::thread([this] {
    name_this_thread("results");
    log_thread(settings_, logq_, urlq_, stats_, listed_, shutdown_, metrics_);
  }).detach();
  start_workers(settings_.num_threads, settings_, urlq_, logq_, metrics_,
                &shutdown_);
}

std::string Daemon::render_metrics() {
  metrics_.queue_depth[0].set(static_cast<double>(urlq_.approx_size()));
  metrics_.queue_depth[1].set(static_cast<double>(logq_.approx_size()));
  metrics_.log_lines_dropped[0].set(static_cast<double>(dropped_log_lines()));
  metrics_.log_lines_dropped[1].set(static_cast<double>(dropped_error_texts()));
  return render(metrics_);
}

std::optional<std::string> Daemon::health() const {
  const auto when = [](const metrics::Gauge& g) {
    const double v = g.value();
    return std::isnan(v) ? std::nullopt : std::optional<double>(v);
  };
  HealthInputs in;
  in.now = steady_seconds_now();
  in.started_at = started_at_;
  in.last_iteration_start = when(metrics_.last_iteration_start);
  in.checks_owed_since = when(metrics_.checks_owed_since);
  in.last_result = when(metrics_.last_result_handled);
  in.workers = static_cast<std::size_t>(metrics_.workers.value());
  const RunningChecks::Ages ages = metrics_.running_checks.ages(in.now);
  in.workers_running = ages.running;
  in.newest_check_age = ages.shortest;
  in.oldest_check_age = ages.longest;
  in.delay = settings_.delay;
  in.timeout = settings_.timeout;
  return health_problem(in);
}

void Daemon::serve_metrics() {
  if (!settings_.metrics) return;
  metrics_server_ = std::make_unique<MetricsServer>(
      *settings_.metrics, [this] { return render_metrics(); },
      [this] { return health(); });
}

void Daemon::run() {
  LoopClock clock = LoopClock::system();
  clock.sleep = [this](double seconds) { shutdown_.sleep_for(seconds); };
  MainLoop loop(
      settings_, urlq_, metrics_,
      [this] { global_.evaluate_global_response(); }, std::move(clock));
  loop.publish_urls_to(listed_);
  loop.stop_on(shutdown_);
  while (!shutdown_.requested()) {
    try {
      loop.run_iteration();
    } catch (const std::exception& e) {
      // A check-list that can't be used and an event error of the global
      // evaluation both end the process with status 1, while an event error
      // on a site's result ends it with 2 (site_evaluation.cc). Operators'
      // supervisors tell the two apart: keep both statuses as they are.
      // Once a stop is under way, it ends the process instead.
      if (shutdown_.requested()) break;
      die(1, e.what());
    } catch (...) {
      if (shutdown_.requested()) break;
      die(1, "corvaned: unknown error in an iteration");
    }
  }
  shutdown_.main_loop_stopped();
  // The stop thread ends the process.
  for (;;) pause();
}

void Daemon::stop_in_order() {
  shutdown_.wait_for_request();
  shutdown_.wait_for_running_checks(grace_period(settings_.timeout));
  const std::chrono::milliseconds loop_bound =
      main_loop_stop_bound(settings_.timeout);
  if (!shutdown_.wait_for_main_loop(loop_bound)) {
    log_line(main_loop_late_line(loop_bound));
  }
  // The stage may be in a long take wait that began before the signal.
  logq_.stop_waiting();
  // A stage held up beyond what its last batch can take must not hold the
  // stop up for ever: the process ends without it.
  const std::chrono::milliseconds stage_bound =
      stage_stop_bound(settings_.timeout);
  if (!shutdown_.stop_stage(stage_bound)) {
    shutdown_.abandon_stage();
    log_line(stage_late_line(stage_bound));
  }
  // Last: the stage sends nothing after this line; a main loop left behind
  // (its line above) may still send its iteration's global events.
  log_line(stopped_line(shutdown_.tally()));
  exit_after_log(0);
}

long descriptors_needed(long workers) {
  return std::max(workers, 0L) * DESCRIPTORS_PER_WORKER + DESCRIPTORS_RESERVED;
}

void run_daemon(const std::vector<std::string>& args) {
  // Before the first thread (the log's writer included) is started, so
  // that only the signal thread ever takes a stop signal.
  block_stop_signals();
  Settings settings;
  try {
    settings = parse_command_line(args);
  } catch (const CommandLineExit& e) {
    if (e.on_stdout) die_on_stdout(e.status, e.what());
    die(e.status, e.what());
  }

  // libcurl's global set-up and the trust store must exist before any
  // thread runs a check.
  try {
    init_http_client({}, ProxySettings{.url = settings.proxy.value_or(""),
                                       .no_proxy = settings.no_proxy});
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: cannot prepare page checks: {}", e.what()));
  }
  if (settings.proxy) log_line(proxy_line(*settings.proxy, settings.no_proxy));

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
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
      getrlimit(RLIMIT_NOFILE, &files);
    }
    // Too few, and checks would fail for want of descriptors, reported as
    // the sites' failures would be an alert storm about sites that are
    // fine; better not to start.
    const long needed = descriptors_needed(settings.num_threads);
    if (files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < static_cast<rlim_t>(needed)) {
      die(1, fmt::format(
                 "corvaned: the open-file limit is {} descriptors, too few "
                 "for --threads {}: at least {} are needed ({} per worker "
                 "and {} for the rest); raise the limit (LimitNOFILE= in the "
                 "unit, ulimit -n) or lower --threads",
                 files.rlim_cur, settings.num_threads, needed,
                 DESCRIPTORS_PER_WORKER, DESCRIPTORS_RESERVED));
    }
  }

  // A bad client certificate or key must stop the daemon now, not at the
  // first result hours later.
  try {
    trellum::check_client_credentials(settings.trellum_cert,
                                      settings.trellum_key, settings.cacert);
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: event connection credentials: {}", e.what()));
  }

  // Never destroyed: the threads started below are never joined.
  Daemon& daemon = *new Daemon(std::move(settings));
  try {
    daemon.start_threads();
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: cannot start threads: {}", e.what()));
  }
  try {
    daemon.serve_metrics();
  } catch (const std::exception& e) {
    die(1, fmt::format("corvaned: {}", e.what()));
  }
  daemon.run();
}

}  // namespace corvaned
