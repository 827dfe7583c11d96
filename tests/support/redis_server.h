// A private redis-server for a test, with no persistence, on the fixed Redis
// port of a dedicated loopback address (dedicated_address() in ports.h),
// since the daemon fixes the port. The address is held until the fixture is
// destroyed, so a stopped server can be started again on it for outage
// tests.
//
// The server is started by this fixture and ended only by its own PID.
// Not thread safe: one test thread drives it.
#ifndef TESTS_SUPPORT_REDIS_SERVER_H_
#define TESTS_SUPPORT_REDIS_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

class RedisServer {
 public:
  // Starts a server and waits for its ready line and a PONG. Throws
  // std::runtime_error when no address is free or the server won't start.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // "127.0.0.N".
  const std::string& host() const { return host_; }
  int port() const { return 6379; }

  // Ends the server (SIGTERM to its PID) and waits for it.
  void stop();
  // Starts it again on the same address, empty; waits until it answers.
  void start();
  bool running() const { return process_ != nullptr; }

  // One command through a plain connection of the test's own (not the
  // daemon's client): the reply's text for a bulk or simple string or an
  // integer, nullopt for nil. Throws std::runtime_error for an error reply
  // or when the server can't be reached within 5 s.
  std::optional<std::string> command(const std::vector<std::string>& argv);

  std::optional<std::string> get(const std::string& key) {
    return command({"GET", key});
  }
  void set(const std::string& key, const std::string& value) {
    command({"SET", key, value});
  }

 private:
  bool try_start();

  std::string host_;
  std::optional<DedicatedAddress> address_;  // of host_, once started
  ScopedTempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_REDIS_SERVER_H_
