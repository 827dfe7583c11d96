// Ports on loopback for programs that must be told theirs on the command
// line and can't report the one the kernel chose.
#ifndef TESTS_SUPPORT_PORTS_H_
#define TESTS_SUPPORT_PORTS_H_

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

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_PORTS_H_
