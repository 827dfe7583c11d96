// A real Prometheus server (/usr/bin/prometheus, from the Debian package)
// for tests of what the daemon exports: it scrapes the targets the test
// names every second, keeps its data in a temporary directory of its own
// and listens on a loopback port of its own, never the packaged service's.
//
//   PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)});
//   auto value = prometheus.wait_for_value("up", 1.0, 30s);
//
// Its first scrape comes some seconds after it starts: target discovery
// hands over its first targets after a few seconds, whatever the scrape
// interval. Not thread safe: one test thread drives it. The destructor ends
// the server by its PID, then removes its data.
#ifndef TESTS_SUPPORT_PROMETHEUS_H_
#define TESTS_SUPPORT_PROMETHEUS_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

// Series text ("name{labels}") to value, from an exposition in the text
// format. Throws std::invalid_argument when a sample's value is no number.
std::map<std::string, double> exposition_samples(const std::string& text);

class PrometheusServer {
 public:
  // Starts the server with the scrape job "scraped" over `targets`
  // ("host:port"), and waits (at most 60 s) until it says it serves.
  // Throws std::runtime_error, with the server's standard error, when it
  // does not.
  explicit PrometheusServer(const std::vector<std::string>& targets);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }

  // The values of the series that the instant query `expr` gives now; empty
  // before the first scrape that has them. Throws std::runtime_error when
  // the query fails (no answer, not HTTP 200, or an error status).
  std::vector<double> query(const std::string& expr);

  // Asks `expr` until it gives exactly one series whose value is
  // `expected`, or `timeout` passes; returns the last single value seen,
  // nullopt when no answer held exactly one series.
  std::optional<double> wait_for_value(const std::string& expr, double expected,
                                       std::chrono::milliseconds timeout);

  // The server's standard error so far.
  std::string err() { return process_->err(); }

 private:
  // Before process_, so that the server has ended when its data goes.
  ScopedTempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_PROMETHEUS_H_
