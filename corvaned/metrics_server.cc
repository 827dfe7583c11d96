#include "corvaned/metrics_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvaned/thread_name.h"

namespace corvaned {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answered connection may still send before it is closed:
// reading what it sent after its head lets the close end in FIN, not in a
// reset that could destroy the answer on its way.
constexpr auto LINGER = std::chrono::milliseconds(500);
// How long the server stops accepting when the process is out of
// descriptors (or memory), instead of spinning on a listener it can't
// empty.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
// The most connections accepted in one round, so that those already held
// are served between floods.
constexpr int ACCEPTS_PER_ROUND = 64;

struct Answer {
  int status;
  std::string_view reason;
  std::string_view type;
  std::string body;
};

Answer routed(std::string_view method, std::string_view path,
              const std::function<std::string()>& render,
              const std::function<std::optional<std::string>()>& health) {
  constexpr std::string_view TEXT = "text/plain; charset=utf-8";
  if (method != "GET" && method != "HEAD") {
    return {404, "Not Found", TEXT, "not found\n"};
  }
  if (path == "/metrics") {
    return {200, "OK", "text/plain; version=0.0.4; charset=utf-8", render()};
  }
  if (path == "/healthz") {
    if (std::optional<std::string> problem = health()) {
      return {503, "Service Unavailable", TEXT, *problem + "\n"};
    }
    return {200, "OK", TEXT, "ok\n"};
  }
  return {404, "Not Found", TEXT, "not found\n"};
}

std::string written(const Answer& a, bool with_body) {
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      a.status, a.reason, a.type, a.body.size());
  if (with_body) text += a.body;
  return text;
}

// Where a request head ends (just past its blank line), or npos while it
// has not ended. A bare line feed ends a line too, as HTTP allows.
std::size_t head_end(std::string_view data) {
  for (std::size_t i = data.find('\n'); i != std::string_view::npos;
       i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return std::string_view::npos;
}

// One accepted connection and where it is in its one request.
struct Connection {
  enum class State {
    kReading,   // the request head is arriving
    kWriting,   // the answer is going out
    kDraining,  // answered; reading until the client closes
  };
  int fd = -1;
  State state = State::kReading;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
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

std::string answer_request(
    std::string_view head, const std::function<std::string()>& render,
    const std::function<std::optional<std::string>()>& health) {
  constexpr std::string_view TEXT = "text/plain; charset=utf-8";
  // The request line: METHOD SP TARGET SP HTTP/x.y
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 =
      sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
      !line.substr(sp2 + 1).starts_with("HTTP/") ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    return written({400, "Bad Request", TEXT, "bad request\n"}, true);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  try {
    return written(routed(method, path, render, health), method != "HEAD");
  } catch (const std::exception& e) {
    return written(
        {500, "Internal Server Error", TEXT, fmt::format("{}\n", e.what())},
        method != "HEAD");
  }
}

struct MetricsServer::Impl {
  Impl(Render render_fn, Health health_fn)
      : render(std::move(render_fn)), health(std::move(health_fn)) {}
  ~Impl() {
    for (const Connection& c : connections) close(c.fd);
    if (listener >= 0) close(listener);
    if (wake >= 0) close(wake);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void serve();
  void accept_new(Clock::time_point now);
  void make_room();
  // Moves `c` on as far as it can go without waiting; false when it is done
  // and must be closed.
  bool advance(Connection& c, Clock::time_point now);
  bool read_head(Connection& c, Clock::time_point now);
  bool write_answer(Connection& c, Clock::time_point now);
  bool drain(Connection& c);
  static void close_connection(Connection& c);

  // Constant after construction.
  const Render render;
  const Health health;
  int listener = -1;
  int wake = -1;  // an eventfd: readable once the server is to stop
  int port = 0;
  std::thread thread;

  // The server's thread only.
  std::vector<Connection> connections;  // in the order they were accepted
  Clock::time_point accept_paused_until{};
};

void MetricsServer::Impl::close_connection(Connection& c) {
  close(c.fd);
  c.fd = -1;
}

bool MetricsServer::Impl::read_head(Connection& c, Clock::time_point now) {
  char buf[METRICS_MAX_HEAD + 1];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;  // gone before its request was whole
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.in.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = head_end(c.in);
    if (end == std::string::npos && c.in.size() <= METRICS_MAX_HEAD) continue;
    if (end == std::string::npos || end > METRICS_MAX_HEAD) {
      c.out = written(
          {431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
           fmt::format("request head over {} bytes\n", METRICS_MAX_HEAD)},
          true);
    } else {
      c.out =
          answer_request(std::string_view(c.in).substr(0, end), render, health);
    }
    c.in.clear();
    c.state = Connection::State::kWriting;
    c.deadline = now + METRICS_IO_TIMEOUT;
    return write_answer(c, now);
  }
}

bool MetricsServer::Impl::write_answer(Connection& c, Clock::time_point now) {
  while (c.sent < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  c.out.clear();
  shutdown(c.fd, SHUT_WR);
  c.state = Connection::State::kDraining;
  c.deadline = now + LINGER;
  return drain(c);
}

bool MetricsServer::Impl::drain(Connection& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

bool MetricsServer::Impl::advance(Connection& c, Clock::time_point now) {
  switch (c.state) {
    case Connection::State::kReading:
      return read_head(c, now);
    case Connection::State::kWriting:
      return write_answer(c, now);
    case Connection::State::kDraining:
      return drain(c);
  }
  return false;
}

void MetricsServer::Impl::make_room() {
  if (connections.size() < MAX_METRICS_CONNECTIONS) return;
  // Answered ones first, then the oldest still sending its head (an idle or
  // slow client), and only then one that is being answered.
  const auto in_state = [this](Connection::State s) {
    return std::find_if(connections.begin(), connections.end(),
                        [s](const Connection& c) { return c.state == s; });
  };
  auto victim = in_state(Connection::State::kDraining);
  if (victim == connections.end()) {
    victim = in_state(Connection::State::kReading);
  }
  if (victim == connections.end()) victim = connections.begin();
  close_connection(*victim);
  connections.erase(victim);
}

void MetricsServer::Impl::accept_new(Clock::time_point now) {
  for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
    const int fd =
        accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        accept_paused_until = now + ACCEPT_PAUSE;
      }
      return;
    }
    make_room();
    Connection& c = connections.emplace_back();
    c.fd = fd;
    c.deadline = now + METRICS_IO_TIMEOUT;
    // A scraper's request is usually here already: answering it now keeps
    // it clear of the evictions that later arrivals make.
    if (!advance(c, now)) {
      close_connection(c);
      connections.pop_back();
    }
  }
}

void MetricsServer::Impl::serve() {
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    const bool accepting = now >= accept_paused_until;
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({accepting ? listener : -1, POLLIN, 0});
    Clock::time_point next =
        accepting ? Clock::time_point::max() : accept_paused_until;
    for (const Connection& c : connections) {
      fds.push_back(
          {c.fd,
           static_cast<short>(c.state == Connection::State::kWriting ? POLLOUT
                                                                     : POLLIN),
           0});
      next = std::min(next, c.deadline);
    }
    int wait_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
    }
    // A failed poll (EINTR, ENOMEM) changes nothing: try again.
    if (poll(fds.data(), fds.size(), wait_ms) < 0) continue;
    if (fds[0].revents != 0) return;
    now = Clock::now();
    // Those held first, then the new ones, whose arrival may evict some.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      const bool ready = fds[i + 2].revents != 0;
      if ((ready && !advance(c, now)) || (c.fd >= 0 && now >= c.deadline)) {
        close_connection(c);
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    if (fds[1].revents != 0) accept_new(now);
  }
}

MetricsServer::MetricsServer(const ListenAddress& address, Render render,
                             Health health)
    : impl_(std::make_unique<Impl>(std::move(render), std::move(health))) {
  const auto cannot_listen = [&address] {
    return std::runtime_error(fmt::format("--metrics: cannot listen on {}:{}",
                                          address.host, address.port));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(),
                  &hints, &found) != 0) {
    throw cannot_listen();
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(
      found, &freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr && impl_->listener < 0;
       a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
               a->ai_protocol);
    if (fd < 0) continue;
    // Not SO_REUSEPORT: with it a second daemon given the same --metrics
    // would share the port silently instead of failing at start-up.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
      close(fd);
      continue;
    }
    impl_->listener = fd;
  }
  if (impl_->listener < 0) throw cannot_listen();
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&bound), &len) !=
      0) {
    throw cannot_listen();
  }
  impl_->port = ntohs(bound.ss_family == AF_INET6
                          ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) {
    throw std::runtime_error(
        fmt::format("--metrics: the server on {}:{} has no wake-up descriptor",
                    address.host, impl_->port));
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    name_this_thread("metrics");
    impl->serve();
  });
}

MetricsServer::~MetricsServer() {
  const std::uint64_t one = 1;
  // An eventfd write of 1 can't fail short of a counter at its maximum.
  [[maybe_unused]] const ssize_t n = write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
}

int MetricsServer::port() const { return impl_->port; }

}  // namespace corvaned
