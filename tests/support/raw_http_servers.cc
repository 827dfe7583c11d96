/*
 * Speaks just enough HTTP over plain loopback sockets to control when bytes leave and when
 * connections end. Each server opens its listener in the constructor and only then starts its
 * thread, so early clients wait in the kernel's queue. The thread polls, reads up to the blank
 * line that ends a request head, and sends its answer. The destructors join the thread before the
 * descriptors it uses are closed. TricklingServer is stopped through a condition variable and
 * EndlessPage through an atomic flag, while KeepAliveServer has no stop signal and ends with its
 * client or a time-out.
 */
#include "tests/support/raw_http_servers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane_test {

namespace {

// A socket that listens on 127.0.0.1, on a port of the kernel's choosing,
// which goes to `port`. Throws std::runtime_error when there is none.
int listen_on_loopback(int* port) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which makes bind() choose a free one; getsockname() then reads it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  // Hands the descriptor to the caller. On the throw above, the UniqueFd closes it instead.
  return listener.release();
}

// Sends all of `data` on `fd`; false when the client has gone.
bool send_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, so the loop goes on with the rest. Without
    // MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and could
    // end the whole test process.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) close(fd_);
  // Marks it as empty, so that a second reset() or the destructor does not close a number the
  // kernel may have given out again.
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// TricklingServer

TricklingServer::TricklingServer(std::string head,
                                 std::vector<std::string> parts,
                                 std::chrono::milliseconds gap)
    : head_(std::move(head)),
      parts_(std::move(parts)),
      gap_(gap),
      listener_(listen_on_loopback(&port_)) {
  // Started in the body, not the initializer list: serve() uses mu_, wake_ and stopping_, which
  // are declared after thread_ and would not be built yet.
  thread_ = std::thread([this] { serve(); });
}

TricklingServer::~TricklingServer() {
  {
    // Set under the lock, so that the change can't fall between pause() checking the flag and
    // going to sleep, which would lose the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The notification ends only a pause. A thread still waiting for a client or a request head runs
  // on to its own time limit first.
  thread_.join();
}

std::string TricklingServer::url() const {
  return fmt::format("http://127.0.0.1:{}/page", port_);
}

void TricklingServer::serve() {
  // An exception that left the thread's function would call std::terminate, so it becomes a test
  // failure here.
  try {
    UniqueFd conn(accept_client());
    const int one = 1;
    setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    read_request_head(conn.get());
    if (!send_all(conn.get(), head_)) return;
    for (const std::string& part : parts_) {
      // The pause comes before the first part too, so the head travels alone: with three parts and
      // a gap of 100 ms, the last part leaves about 300 ms after the head.
      if (!pause() || !send_all(conn.get(), part)) return;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "trickling server: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "trickling server: unknown exception";
  }
}

int TricklingServer::accept_client() {
  pollfd ready{listener_.get(), POLLIN, 0};
  if (poll(&ready, 1, IO_LIMIT_MS) != 1) {
    throw std::runtime_error("no client came");
  }
  const int fd = accept(listener_.get(), nullptr, nullptr);
  if (fd < 0) throw std::runtime_error("accept failed");
  return fd;
}

void TricklingServer::read_request_head(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    char buf[4096];
    const ssize_t n =
        poll(&ready, 1, IO_LIMIT_MS) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    // The size is checked before the append, so a request can reach 65536 + 4096 = 69632 bytes
    // before it is given up.
    if (n <= 0 || request.size() > 65536) {
      throw std::runtime_error("no whole request head came");
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
}

bool TricklingServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TricklingServer::pause() {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for() returns the predicate's value: true once stopping, false when the gap ran out. If
  // the stop is already set, it returns without waiting.
  return !wake_.wait_for(lock, gap_, [this] { return stopping_; });
}

// ---------------------------------------------------------------------------
// EndlessPage

EndlessPage::EndlessPage(std::chrono::milliseconds gap)
    : gap_(gap), listener_(listen_on_loopback(&port_)) {
  thread_ = std::thread([this] { serve(); });
}

EndlessPage::~EndlessPage() {
  stopping_ = true;
  thread_.join();
}

std::string EndlessPage::url() const {
  return fmt::format("http://127.0.0.1:{}/stream", port_);
}

void EndlessPage::serve() {
  constexpr std::string_view HEAD =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
      "Connection: close\r\n\r\n";
  // The stop is looked at this often; the gap is kept to within it.
  constexpr int STEP_MS = 50;
  struct Client {
    explicit Client(int client_fd) : fd(client_fd) {}
    UniqueFd fd;
    std::string request;  // until its head is whole; then the head is sent
    bool streaming = false;
  };
  // Held by pointer because Client can be neither copied nor moved, which a growing vector would
  // need.
  std::vector<std::unique_ptr<Client>> clients;
  auto next_byte = std::chrono::steady_clock::now() + gap_;
  while (!stopping_) {
    // Entry 0 is the listener and entry i + 1 belongs to clients[i]. The loop below relies on
    // this, so it only marks lost clients by closing them; they are erased, and new ones added,
    // after it.
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c->fd.get(), POLLIN, 0});
    poll(fds.data(), fds.size(), STEP_MS);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = *clients[i];
      if (fds[i + 1].revents == 0) continue;
      char buf[4096];
      // Streaming clients are read as well, because a read of 0 bytes is how their leaving is
      // noticed. MSG_DONTWAIT keeps one client from holding up the others.
      const ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.fd.reset();  // gone
        continue;
      }
      // A negative n here is EAGAIN or EINTR, so the next round tries again. What a client sends
      // once it is streaming is dropped.
      if (n < 0 || c.streaming) continue;
      c.request.append(buf, static_cast<std::size_t>(n));
      if (c.request.find("\r\n\r\n") == std::string::npos) continue;
      c.streaming = true;
      if (!send_bytes(c.fd.get(), HEAD)) c.fd.reset();
    }
    std::erase_if(clients, [](const auto& c) { return c->fd.get() < 0; });
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(std::make_unique<Client>(fd));
        ++connections_;
      }
    }
    if (std::chrono::steady_clock::now() < next_byte) continue;
    // Counts from the planned time, not from now, so that lateness does not add up: with a gap of
    // 200 ms, a byte due at 200 and sent at 230 is still followed by one due at 400.
    next_byte += gap_;
    for (const auto& c : clients) {
      if (c->streaming && !send_bytes(c->fd.get(), "x")) c->fd.reset();
    }
    std::erase_if(clients, [](const auto& c) { return c->fd.get() < 0; });
  }
}

// ---------------------------------------------------------------------------
// KeepAliveServer

KeepAliveServer::KeepAliveServer() : listener_(listen_on_loopback(&port_)) {
  thread_ = std::thread([this] { outcome_ = serve(); });
}

KeepAliveServer::~KeepAliveServer() {
  if (thread_.joinable()) thread_.join();
}

std::string KeepAliveServer::url() const {
  return fmt::format("http://127.0.0.1:{}/page", port_);
}

KeepAliveServer::Outcome KeepAliveServer::outcome() {
  // The join makes the thread's write to outcome_ visible here. Later calls find nothing to join
  // and return the same result.
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

KeepAliveServer::Outcome KeepAliveServer::serve() {
  // The length tells the client where "kept" ends without a close, which is what allows it to
  // reuse the connection.
  constexpr std::string_view ANSWER =
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept";
  Outcome outcome;
  pollfd incoming{listener_.get(), POLLIN, 0};
  if (poll(&incoming, 1, IO_LIMIT_MS) != 1) return outcome;
  const UniqueFd conn(accept(listener_.get(), nullptr, nullptr));
  std::string received;
  for (;;) {
    pollfd readable{conn.get(), POLLIN, 0};
    if (poll(&readable, 1, IO_LIMIT_MS) != 1) return outcome;
    char buf[4096];
    const ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0) outcome.end = End::CLOSE;
      // Other receive errors leave the end at NONE, as a time-out does.
      if (n < 0 && errno == ECONNRESET) outcome.end = End::RESET;
      return outcome;
    }
    received.append(buf, static_cast<std::size_t>(n));
    // One read may bring several heads or part of one. "A\r\n\r\nB\r\n\r\nC" gets two answers, and
    // "C" stays for the next read. Bodies are not told apart, so requests should have none.
    for (auto head_end = received.find("\r\n\r\n");
         head_end != std::string::npos; head_end = received.find("\r\n\r\n")) {
      received.erase(0, head_end + 4);
      ++outcome.requests;
      send(conn.get(), ANSWER.data(), ANSWER.size(), MSG_NOSIGNAL);
    }
  }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeepAliveServer.
void PrintTo(KeepAliveServer::End end, std::ostream* os) {
  *os << (end == KeepAliveServer::End::NONE    ? "NONE"
          : end == KeepAliveServer::End::CLOSE ? "CLOSE"
                                               : "RESET");
}

}  // namespace corvane_test
