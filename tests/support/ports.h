// Ports on loopback for programs that must be told theirs on the command
// line and can't report the one the kernel chose, and loopback addresses for
// services on a port that the daemon fixes.
#ifndef TESTS_SUPPORT_PORTS_H_
#define TESTS_SUPPORT_PORTS_H_

#include <string>
#include <utility>

namespace corvane_test {

// A TCP port of 127.0.0.1 that nothing used a moment ago: the kernel's
// choice for a socket bound to port 0, closed again. Another program may
// take it before the one the test starts binds it; the kernel hands such
// ports out in turn, so a collision needs a bind of that very port in
// between. Throws std::runtime_error when no socket can be had.
int unused_loopback_port();

// A TCP port of 127.0.0.1 held for as long as the object lives: bound, and
// listening when asked (connections then wait in its backlog, never
// accepted), else refusing every connection. Throws std::runtime_error
// when no socket can be had.
class HeldLoopbackPort {
 public:
  enum class Mode { kRefuse, kListen };
  explicit HeldLoopbackPort(Mode mode);
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A dedicated loopback address 127.0.0.N, held by this object: the one
// place where tests pick the address for a service whose port the daemon
// fixes (Redis on 6379, the event daemon on 5011). Movable, not copyable.
class DedicatedAddress {
 public:
  DedicatedAddress(DedicatedAddress&& other) noexcept;
  DedicatedAddress& operator=(DedicatedAddress&& other) noexcept;
  ~DedicatedAddress();
  DedicatedAddress(const DedicatedAddress&) = delete;
  DedicatedAddress& operator=(const DedicatedAddress&) = delete;

  // "127.0.0.N".
  const std::string& host() const { return host_; }

 private:
  friend DedicatedAddress dedicated_address(int port);
  DedicatedAddress(std::string host, int lock_fd)
      : host_(std::move(host)), lock_fd_(lock_fd) {}

  std::string host_;
  int lock_fd_ = -1;
};

// A free 127.0.0.N (N from FIRST_DEDICATED_ADDRESS to
// LAST_DEDICATED_ADDRESS, which the test server certificate names) for a
// service on `port`: nothing was bound to that port a moment ago, and no
// other test on this machine holds the address. A lock file per address,
// which every test process of every build tree shares, keeps the address
// for as long as the object lives, so that a service the test stops can
// start again on it. The search starts at an N picked from the process id,
// so that tests running in parallel rarely try the same ones. Something
// that does not take the lock may still bind the port before the test's
// service does; the service's start then fails and the caller may ask
// again while it holds this one. Throws std::runtime_error when no
// address is free.
DedicatedAddress dedicated_address(int port);

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_PORTS_H_
