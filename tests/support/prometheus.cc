/*
 * Runs a prometheus child process and reads its metrics back over the HTTP API. The constructor
 * picks a port, writes the configuration, starts the process and blocks until it reports ready.
 * After that query() sends one request with a client of its own, and wait_for_value() repeats
 * query() until the value fits or the time is up. exposition_samples() needs no server: it turns
 * metrics text into a map.
 */
#include "tests/support/prometheus.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/ports.h"

namespace corvane_test {

std::map<std::string, double> exposition_samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    // The last blank is the split, because label values may hold blanks: `a{b="c d"} 3` gives the
    // key `a{b="c d"}` and the value 3. The value must therefore end the line. When a series comes
    // twice, the later value stays.
    const std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}
namespace {

using namespace std::chrono_literals;

constexpr auto START_WAIT = 60s;
constexpr auto QUERY_PAUSE = 200ms;

}  // namespace

PrometheusServer::PrometheusServer(const std::vector<std::string>& targets) {
  port_ = unused_loopback_port();
  std::string target_list;
  for (const std::string& t : targets) {
    // Builds the inside of a YAML list: "h:1" and "h:2" become 'h:1', 'h:2'.
    target_list += (target_list.empty() ? "" : ", ") + ("'" + t + "'");
  }
  // The time-out may not exceed the interval, and its default (10 s) does.
  const std::string config =
      dir_.write("prometheus.yml", fmt::format("global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  scrape_timeout: 1s\n"
                                               "scrape_configs:\n"
                                               "  - job_name: scraped\n"
                                               "    static_configs:\n"
                                               "      - targets: [{}]\n",
                                               target_list));
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "prometheus", "--config.file=" + config,
      "--storage.tsdb.path=" + dir_.file("data"),
      fmt::format("--web.listen-address=127.0.0.1:{}", port_)});
  // When this throws, ~PrometheusServer() does not run, but the members already built are
  // destroyed, process_ before dir_.
  if (!process_->wait_for_err_line("Server is ready to receive web requests",
                                   START_WAIT)) {
    throw std::runtime_error(
        "prometheus did not start (is it installed? scripts/install-deps "
        "installs it): " +
        process_->err());
  }
}

PrometheusServer::~PrometheusServer() = default;

std::vector<double> PrometheusServer::query(const std::string& expr) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  const httplib::Result answer =
      client.Get("/api/v1/query", {{"query", expr}}, httplib::Headers{});
  if (!answer) {
    throw std::runtime_error("prometheus gave no answer: " +
                             httplib::to_string(answer.error()));
  }
  if (answer->status != 200) {
    throw std::runtime_error(fmt::format("prometheus answered {}: {}",
                                         answer->status, answer->body));
  }
  const nlohmann::json reply = nlohmann::json::parse(answer->body);
  if (reply.at("status") != "success") {
    throw std::runtime_error("prometheus query failed: " + answer->body);
  }
  std::vector<double> values;
  // An instant vector: each series' value is [time, "text"].
  for (const nlohmann::json& series : reply.at("data").at("result")) {
    // The API sends sample values as text since JSON has no NaN or infinity; std::stod reads those
    // too. The expression must give a vector: a scalar's result is a bare pair, on which
    // at("value") throws.
    values.push_back(std::stod(series.at("value").at(1).get<std::string>()));
  }
  return values;
}

std::optional<double> PrometheusServer::wait_for_value(
    const std::string& expr, double expected,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<double> last;
  for (;;) {
    const std::vector<double> values = query(expr);
    // An answer with no series or several leaves `last` alone, so a single value from an earlier
    // round may be what is returned at the deadline.
    if (values.size() == 1) last = values.front();
    // The deadline is looked at after the query, so even a zero timeout asks once. The comparison
    // is exact, and an expected NaN never matches.
    if (last == expected || std::chrono::steady_clock::now() >= deadline) {
      return last;
    }
    // Keeps the server's standard error from filling its pipe.
    process_->err();
    std::this_thread::sleep_for(QUERY_PAUSE);
  }
}

}  // namespace corvane_test
