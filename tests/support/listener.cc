/*
 * Runs trellum-listen as a child process and turns its output into values that a test can check.
 * Options become a command line, and the constructor starts the process and blocks until the ready
 * line appears. After that, events are read as lines of JSON until stop(), which the destructor
 * calls too. on_dedicated_address() repeats the construction until it succeeds on some address.
 */
#include "tests/support/listener.h"

#include <signal.h>

#include <stdexcept>
#include <utility>

#include "tests/support/certs.h"

namespace corvane_test {
namespace {

constexpr std::chrono::milliseconds START_TIMEOUT{10000};
constexpr char READY[] = "trellum-listen: listening on ";

std::vector<std::string> command_line(const TrellumListener::Options& o) {
  const TestCerts& certs = test_certs();
  // With neither file named, the test pair is used. A cert without a key is passed as both, so
  // that file must then hold the private key too.
  std::vector<std::string> argv = {
      TRELLUM_LISTEN_PATH,
      "--listen",
      o.address + ":" + std::to_string(o.port),
      "--cert",
      o.cert.empty() ? certs.server_cert : o.cert,
      "--key",
      o.key.empty() ? (o.cert.empty() ? certs.server_key : o.cert) : o.key,
      "--cacert",
      o.cacert.empty() ? certs.ca : o.cacert};
  if (o.read_pause) {
    argv.push_back("--read-pause-ms");
    argv.push_back(std::to_string(o.read_pause->count()));
  }
  if (o.count) {
    argv.push_back("--count");
    argv.push_back(std::to_string(*o.count));
  }
  if (o.stall_after) {
    argv.push_back("--stall-after");
    argv.push_back(std::to_string(*o.stall_after));
  }
  return argv;
}

}  // namespace

namespace {

TrellumListener::Options at(const std::string& address, int port) {
  TrellumListener::Options options;
  options.address = address;
  options.port = port;
  return options;
}

}  // namespace

TrellumListener::TrellumListener(const std::string& address, int port)
    : TrellumListener(at(address, port)) {}

TrellumListener::TrellumListener(const Options& options)
    : process_(std::make_unique<ChildProcess>(command_line(options))),
      address_(options.address) {
  const auto ready = process_->wait_for_err_line(READY, START_TIMEOUT);
  if (!ready) {
    // The destructor doesn't run for a constructor that throws, so the process is ended and waited
    // for here.
    process_->signal(SIGKILL);
    process_->wait(START_TIMEOUT);
    throw std::runtime_error(
        "trellum-listen did not start on " + options.address + ":" +
        std::to_string(options.port) + ": " + process_->err());
  }
  port_ = std::stoi(ready->substr(ready->rfind(':') + 1));
}

// Runs before the members are destroyed, so held_ keeps its address locked while the process is
// being stopped.
TrellumListener::~TrellumListener() { stop(); }

std::unique_ptr<TrellumListener> TrellumListener::on_dedicated_address(
    int port, Options options) {
  // An address whose port something took after the search looked is held
  // on to until the search is over, so that it is not offered again.
  std::vector<DedicatedAddress> taken;
  std::string failure;
  // Ends by returning a listener or when dedicated_address() throws. Any failed start moves on to
  // another address, so a lasting cause uses them all up and is reported after "last:".
  for (;;) {
    std::optional<DedicatedAddress> address;
    try {
      address.emplace(dedicated_address(port));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + "; last: " + failure);
    }
    options.address = address->host();
    options.port = port;
    try {
      auto listener = std::make_unique<TrellumListener>(options);
      listener->held_ = std::move(address);
      return listener;
    } catch (const std::runtime_error& e) {
      failure = e.what();
      taken.push_back(std::move(*address));
    }
  }
}

std::string TrellumListener::endpoint() const {
  return address_ + ":" + std::to_string(port_);
}

std::optional<nlohmann::json> TrellumListener::next_event(
    std::chrono::milliseconds timeout) {
  const auto line = process_->read_line(timeout);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

std::vector<nlohmann::json> TrellumListener::events_until(
    std::size_t count, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::vector<nlohmann::json> events;
  while (events.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // The deadline is set once for all events: with 5000 ms and a first event after 1200 ms, the
    // next wait gets 3800 ms. Less than a whole millisecond left is cut to 0 and ends the loop.
    if (left.count() <= 0) break;
    auto event = next_event(left);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  return events;
}

std::optional<int> TrellumListener::stop() {
  process_->signal(SIGTERM);
  return process_->wait(START_TIMEOUT);
}

}  // namespace corvane_test
