#include "corvaned/metrics_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "corvaned/thread_name.h"

namespace corvaned {
namespace {

// What a scrape may send and how long it may take: a scrape is one short
// GET, and anything slower or larger is not one.
constexpr std::size_t MAX_REQUEST_BYTES = 1024;
constexpr int HANDLER_THREADS = 2;
constexpr std::size_t MAX_WAITING_CONNECTIONS = 4;
constexpr auto IO_TIMEOUT = std::chrono::seconds(2);
constexpr auto START_WAIT = std::chrono::seconds(10);

// The handler threads, and a short queue of accepted connections in front
// of them. When the queue is full the accept thread waits here, so that
// further connections stay in the kernel's listen backlog instead of each
// holding one of the daemon's descriptors: a scraper that opens connections
// faster than it reads can't take the descriptors the checks need.
// (httplib's own pool queues without a bound.)
class BoundedHandlers final : public httplib::TaskQueue {
 public:
  BoundedHandlers() {
    for (int i = 0; i < HANDLER_THREADS; ++i) {
      threads_.emplace_back([this] {
        name_this_thread("metrics scrape");
        run();
      });
    }
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [this] {
        return jobs_.size() < MAX_WAITING_CONNECTIONS || stopping_;
      });
      jobs_.push_back(std::move(fn));
    }
    work_.notify_one();
  }

  // Serves what was accepted, then ends the threads.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        work_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();  // serves one connection and closes it
    }
  }

  std::mutex mu_;
  std::condition_variable work_;            // a job waits, or stopping_
  std::condition_variable room_;            // the queue has room, or stopping_
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

double health_limit(long delay, long timeout) {
  return 2.0 * static_cast<double>(delay) + static_cast<double>(timeout);
}

std::optional<std::string> health_problem(const HealthInputs& in) {
  const double limit = health_limit(in.delay, in.timeout);
  const double since_iteration =
      in.now - in.last_iteration_start.value_or(in.started_at);
  if (since_iteration >= limit) {
    if (!in.last_iteration_start) {
      return fmt::format("no iteration has started in the {:.0f} s since start",
                         since_iteration);
    }
    return fmt::format(
        "the last iteration started {:.0f} s ago, more than two delays and a "
        "time-out ({:.0f} s)",
        since_iteration, limit);
  }
  if (in.workers > 0 && in.workers_running >= in.workers &&
      in.newest_check_age >= limit) {
    return fmt::format(
        "every check worker ({}) has been on the same check for more than two "
        "delays and a time-out ({:.0f} s), the longest for {:.0f} s",
        in.workers, limit, in.oldest_check_age);
  }
  if (in.checks_owed_since) {
    const double since_result =
        in.now - std::max(*in.checks_owed_since,
                          in.last_result.value_or(*in.checks_owed_since));
    if (since_result >= limit) {
      return fmt::format(
          "no check has given a result in {:.0f} s, more than two delays and "
          "a time-out ({:.0f} s), while the check-list has entries",
          since_result, limit);
    }
  }
  return std::nullopt;
}

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

MetricsServer::MetricsServer(const ListenAddress& address, Render render,
                             Health health)
    : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  s.new_task_queue = [] { return new BoundedHandlers(); };
  s.set_read_timeout(IO_TIMEOUT);
  s.set_write_timeout(IO_TIMEOUT);
  s.set_keep_alive_max_count(1);
  // httplib waits this long for a request to begin, 5 s by default.
  s.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(IO_TIMEOUT).count());
  s.set_payload_max_length(MAX_REQUEST_BYTES);
  // httplib's default also sets SO_REUSEPORT, with which a second daemon
  // given the same --metrics would share the port silently instead of
  // failing at start-up.
  s.set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/metrics", [render = std::move(render)](const httplib::Request&,
                                                 httplib::Response& res) {
    res.set_content(render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  s.Get("/healthz", [health = std::move(health)](const httplib::Request&,
                                                 httplib::Response& res) {
    if (const std::optional<std::string> problem = health()) {
      res.status = 503;
      res.set_content(*problem + "\n", "text/plain; charset=utf-8");
    } else {
      res.set_content("ok\n", "text/plain; charset=utf-8");
    }
  });
  const int bound =
      address.port == 0
          ? s.bind_to_any_port(address.host)
          : (s.bind_to_port(address.host, address.port) ? address.port : -1);
  if (bound <= 0) {
    throw std::runtime_error(fmt::format("--metrics: cannot listen on {}:{}",
                                         address.host, address.port));
  }
  impl_->port = bound;
  impl_->thread = std::thread([this] {
    name_this_thread("metrics");
    impl_->server.listen_after_bind();
  });
  // httplib's stop() does nothing before the server's loop runs: a server
  // stopped right after it was made would serve for ever.
  const auto give_up = std::chrono::steady_clock::now() + START_WAIT;
  while (!impl_->server.is_running() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server.is_running()) {
    impl_->server.stop();
    impl_->thread.detach();
    throw std::runtime_error(fmt::format(
        "--metrics: the server on {}:{} did not start", address.host, bound));
  }
}

MetricsServer::~MetricsServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int MetricsServer::port() const { return impl_->port; }

}  // namespace corvaned
