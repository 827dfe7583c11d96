#include "corvaned/worker.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvaned/check_failure.h"
#include "corvaned/daemon_metrics.h"
#include "corvaned/failure_words.h"
#include "corvaned/log.h"
#include "corvaned/page_check.h"
#include "corvaned/text.h"
#include "corvaned/thread_name.h"
#include "corvaned/url.h"

namespace corvaned {
namespace {

// The result of a request whose check raised `what`. A SOAP request keeps
// the SOAP check's shape, so that its retry goes back to the SOAP check.
CheckResult failed_check(const CheckRequest& request, bool soap,
                         const std::string& what) {
  CheckResult result;
  result.url = request.url();
  result.start = result.end = now_local();
  if (soap) {
    result.rc = std::string(SOAP_EXCEPTION);
    result.soap_entry = request.url();
  } else {
    result.tests = request.tests();
    result.item = request.entry;
    result.rc = failure_word(INTERNAL_ERROR, what);
  }
  return result;
}

struct WorkerArgs {
  const Settings* settings;
  WorkQueue* urlq;
  ResultQueue* logq;
  DaemonMetrics* metrics;
  Shutdown* shutdown;
  long number;  // from 1
};

void* worker_entry(void* raw_args) {
  const std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(raw_args));
  name_this_thread(fmt::format("check {}", args->number));
  try {
    worker_thread(*args->settings, *args->urlq, *args->logq, *args->metrics,
                  args->shutdown, static_cast<std::size_t>(args->number - 1));
  } catch (const std::exception& e) {
    // Only the queues themselves can fail here (out of memory): a worker
    // that can no longer hand over results would lose them silently.
    die(1, fmt::format("corvaned: check worker failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: check worker failed");
  }
}

struct ThreadAttr {
  pthread_attr_t attr;
  ThreadAttr() {
    if (const int err = pthread_attr_init(&attr)) {
      throw std::system_error(err, std::generic_category(),
                              "pthread_attr_init");
    }
  }
  ~ThreadAttr() { pthread_attr_destroy(&attr); }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
};

}  // namespace

bool is_soap_request(const std::string& url) {
  return url.find(SOAP_MARKER) != std::string::npos;
}

CheckResult run_check(const CheckRequest& request, SoapClientCache& cache,
                      const Settings& settings, DaemonMetrics* metrics) {
  const bool soap = is_soap_request(request.url());
  try {
    if (soap) return soap_check(request.url(), cache, settings);
    return url_load_times(request.url(), request.tests(), request.entry,
                          settings, metrics);
  } catch (const LocalResourceError&) {
    throw;
  } catch (const std::exception& e) {
    return failed_check(request, soap, e.what());
  } catch (...) {
    return failed_check(request, soap, "unknown exception");
  }
}

void worker_thread(const Settings& settings, WorkQueue& urlq, ResultQueue& logq,
                   DaemonMetrics& metrics, Shutdown* shutdown,
                   std::size_t slot) {
  SoapClientCache soapc_cache;
  metrics::Gauge& busy = metrics.workers_busy;
  RunningChecks& running = metrics.running_checks;
  // Runs the check and hands its result over; false when this host could
  // not make it.
  const auto check = [&](const CheckRequest& request) {
    busy.add(1);
    running.began(slot, steady_seconds_now());
    try {
      CheckResult result = run_check(request, soapc_cache, settings, &metrics);
      running.ended(slot);
      busy.add(-1);
      // The entry's check goes on until the result stage is done with it.
      result.in_flight = request.in_flight;
      logq.put(std::move(result));
      return true;
    } catch (const LocalResourceError& e) {
      running.ended(slot);
      busy.add(-1);
      metrics.checks_not_made.add();
      log_line(fmt::format(
          "ERROR Check of {} not made here: {}; checked again at the next "
          "iteration",
          log_safe(mask_password(request.url())), log_safe(e.what())));
      return false;
    }
  };
  for (;;) {
    const CheckRequest request = urlq.take();
    if (shutdown != nullptr && !shutdown->check_started()) continue;
    const bool made = check(request);
    // Only now: the stop waits for running checks, and this result must
    // be on the queue before the stage is told to finish.
    if (shutdown != nullptr) shutdown->check_finished();
    if (!made) std::this_thread::sleep_for(LOCAL_FAILURE_PAUSE);
  }
}

void start_workers(long count, const Settings& settings, WorkQueue& urlq,
                   ResultQueue& logq, DaemonMetrics& metrics,
                   Shutdown* shutdown) {
  if (count <= 0) return;
  metrics.running_checks.make_slots(static_cast<std::size_t>(count));
  ThreadAttr attr;
  if (const int err =
          pthread_attr_setstacksize(&attr.attr, WORKER_STACK_SIZE)) {
    throw std::system_error(err, std::generic_category(),
                            "pthread_attr_setstacksize");
  }
  if (const int err =
          pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED)) {
    throw std::system_error(err, std::generic_category(),
                            "pthread_attr_setdetachstate");
  }
  for (long i = 0; i < count; ++i) {
    auto args = std::make_unique<WorkerArgs>(
        WorkerArgs{&settings, &urlq, &logq, &metrics, shutdown, i + 1});
    pthread_t thread;
    if (const int err =
            pthread_create(&thread, &attr.attr, &worker_entry, args.get())) {
      throw std::system_error(
          err, std::generic_category(),
          fmt::format("cannot start check worker {}", i + 1));
    }
    args.release();  // the thread owns it now
    metrics.workers.add(1);
  }
}

}  // namespace corvaned
