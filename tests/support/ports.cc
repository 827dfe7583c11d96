#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/certs.h"

namespace corvane_test {

int unused_loopback_port() {
  return HeldLoopbackPort(HeldLoopbackPort::Mode::kRefuse).port();
}

HeldLoopbackPort::HeldLoopbackPort(Mode mode)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode == Mode::kListen && listen(fd_, 1) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("no port on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() { close(fd_); }

namespace {

// Whether `port` of `host` can be bound now, as the services bind it: with
// SO_REUSEADDR, so that connections of an earlier test still in TIME_WAIT
// don't count, while a socket bound there does.
bool port_is_free(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool bound =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

}  // namespace

DedicatedAddress::DedicatedAddress(DedicatedAddress&& other) noexcept
    : host_(std::move(other.host_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

DedicatedAddress& DedicatedAddress::operator=(
    DedicatedAddress&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) close(lock_fd_);
    host_ = std::move(other.host_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

DedicatedAddress::~DedicatedAddress() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

DedicatedAddress dedicated_address(int port) {
  constexpr int span = LAST_DEDICATED_ADDRESS - FIRST_DEDICATED_ADDRESS + 1;
  const int start = static_cast<int>(getpid() % span);
  for (int i = 0; i < span; ++i) {
    std::string host = "127.0.0." + std::to_string(FIRST_DEDICATED_ADDRESS +
                                                   (start + i) % span);
    // Every build tree's tests on this machine lock these same files, so
    // that two checkouts testing at once never share an address: keep the
    // name as it is.
    const std::string lock_path = "/tmp/corvane-redis-" + host + ".lock";
    const int fd =
        open(lock_path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_is_free(host, port)) {
      close(fd);
      continue;
    }
    return DedicatedAddress(std::move(host), fd);
  }
  throw std::runtime_error("no dedicated address 127.0.0.N free for port " +
                           std::to_string(port));
}

}  // namespace corvane_test
