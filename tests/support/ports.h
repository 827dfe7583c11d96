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

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_PORTS_H_
