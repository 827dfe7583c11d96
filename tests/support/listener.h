// A real trellum-listen process on loopback, for tests that need to see the
// events a client or the daemon sends.
//
//   TrellumListener listener;                       // 127.0.0.1, free port
//   ... send to 127.0.0.1:listener.port() ...
//   auto event = listener.next_event(5s);           // {"flags": 1, ...}
//
// Events come as the JSON objects the tool prints: keys "conn", "peer",
// "flags", "rc", "timestamp", "datalen", "hostname", "object", "data".
// The listener uses the test server certificate (test_certs()) unless told
// otherwise, and accepts clients whose certificate chains to the test CA.
//
// Not thread safe: one test thread drives it. The destructor stops the
// process (SIGTERM, then SIGKILL) and reaps it; nothing else is ever ended.
#ifndef TESTS_SUPPORT_LISTENER_H_
#define TESTS_SUPPORT_LISTENER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ports.h"
#include "tests/support/subprocess.h"

namespace corvane_test {

struct TrellumListenerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port; port() tells which
  // Empty: the test server certificate and key, and the test CA.
  std::string cert = {};
  std::string key = {};
  std::string cacert = {};
  std::optional<long> count = std::nullopt;        // --count
  std::optional<long> stall_after = std::nullopt;  // --stall-after
  // --read-pause-ms: a receiver that lags, one packet per pause.
  std::optional<std::chrono::milliseconds> read_pause = std::nullopt;
};

class TrellumListener {
 public:
  using Options = TrellumListenerOptions;

  // Starts trellum-listen and waits (at most 10 s) for its ready line.
  // Throws std::runtime_error, with the tool's standard error, when it
  // does not come up (for example, the address is taken).
  explicit TrellumListener(const std::string& address = "127.0.0.1",
                           int port = 0);
  explicit TrellumListener(const Options& options);
  ~TrellumListener();
  TrellumListener(const TrellumListener&) = delete;
  TrellumListener& operator=(const TrellumListener&) = delete;

  // A listener on `port` of a dedicated address (dedicated_address() in
  // ports.h), for peers whose port is fixed (the daemon always uses 5011).
  // The listener holds the address until it is destroyed. Throws when no
  // address is free.
  static std::unique_ptr<TrellumListener> on_dedicated_address(
      int port = 5011, Options options = {});

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "address:port".
  std::string endpoint() const;

  // The next event, or nullopt when none arrives within `timeout` or the
  // tool has ended.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout);

  // Events until `count` have arrived or `timeout` has passed, whichever
  // is first; may return fewer than `count`.
  std::vector<nlohmann::json> events_until(std::size_t count,
                                           std::chrono::milliseconds timeout);

  // The tool's standard error so far: the ready line, connection opens and
  // closes ("conn N PEER: open, ..."), TLS failures.
  std::string err() { return process_->err(); }

  // Waits for a standard-error line containing `needle` that was not
  // returned before; nullopt on timeout.
  std::optional<std::string> wait_for_err_line(
      const std::string& needle, std::chrono::milliseconds timeout) {
    return process_->wait_for_err_line(needle, timeout);
  }

  // Stops the tool with SIGTERM and waits for it; returns its exit status
  // (nullopt if it would not stop within 10 s). Idempotent.
  std::optional<int> stop();

  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  int port_ = 0;
  // Set by on_dedicated_address().
  std::optional<DedicatedAddress> held_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_LISTENER_H_
