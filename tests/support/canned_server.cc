/*
 * Serves one fixed byte sequence to every TCP client on loopback. The constructor binds, listens
 * and only then starts the acceptor thread, which hands each accepted socket to a thread of its
 * own. Those threads and the destructor share the list of open sockets under mu_, and teardown
 * relies on its order: stop accepting, wake the blocked transfers, join.
 */
#include "tests/support/canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace corvane_test {
namespace {

// Sends all of `data`; false when the peer went away or the server stops.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test program.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

CannedServer::CannedServer(std::string head,
                           std::shared_ptr<const std::string> body)
    : head_(std::move(head)), body_(std::move(body)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind() lets the kernel pick one and getsockname() reads it
  // back for port_.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CannedServer::~CannedServer() {
  stopping_ = true;
  // Wakes accept() and every send() or recv() still waiting.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because each serving thread takes mu_ as its last step and would
    // otherwise deadlock with this one.
    servers.swap(servers_);
  }
  for (std::thread& t : servers) t.join();
  close(listen_fd_);
}

std::string CannedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedServer::accept_loop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;  // a connection that went away before it was accepted
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard<std::mutex> done(mu_);
      // Forgotten before it is closed, under one lock, so the destructor can't shut down a
      // descriptor number the kernel has since given to something else.
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      close(fd);
    });
  }
}

void CannedServer::serve(int fd) const {
  // The limit holds for each recv(), including those of the final drain, not for the whole
  // connection.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  if (send_all(fd, head_) && body_) send_all(fd, *body_);
  // The client reads to the end; a plain close would reset the connection
  // if request bytes were still unread.
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace corvane_test
