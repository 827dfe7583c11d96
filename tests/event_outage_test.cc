// The whole daemon while the event daemon is away: stopped, or a black
// hole that accepts TCP and never answers. A site, redis-server and
// trellum-listen run on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Accepts TCP connections on port 5011 of `address` and holds them without
// a byte, as a hung event daemon does.
class BlackHole {
 public:
  explicit BlackHole(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5011);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen on " + address + ":5011");
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        held_.push_back(c);
      }
    });
  }
  ~BlackHole() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

 private:
  int fd_ = -1;
  std::vector<int> held_;  // the accept thread's alone until it ends
  std::thread thread_;
};

// The "starttime" of every URL's record, in the order of `urls`; nullopt
// while any URL has none.
std::optional<std::vector<std::string>> starttimes(
    DaemonWorkspace& workspace, const std::vector<std::string>& urls) {
  std::vector<std::string> times;
  for (const std::string& url : urls) {
    const auto record = workspace.record(url);
    if (!record) return std::nullopt;
    times.push_back(record->at("starttime").get<std::string>());
  }
  return times;
}

class EventOutageTest : public ::testing::Test {
 protected:
  ChildProcess& start_daemon() {
    return workspace_.start({"--delay", "5", "--timeout", "2"});
  }

  StatusSite site_;
  RedisServer redis_;
  // Where the event daemon is, stopped and started again or a black hole.
  DedicatedAddress events_ = dedicated_address(5011);
  DaemonWorkspace workspace_{redis_, events_.host()};
};

// The next event about `url` from `listener`, skipping the global ones.
std::optional<Json> next_site_event(TrellumListener& listener,
                                    const std::string& url) {
  for (;;) {
    auto e = listener.next_event(30s);
    if (!e) return std::nullopt;
    if (e->at("object") == "SITE-" + url) return e;
  }
}

// A site that goes down while the event daemon is stopped: the change is
// stored at once, and reported by the first result after the event daemon
// is back; the outage shows as one INFO line when it starts and one when
// it ends.
TEST_F(EventOutageTest, SlowStateChangeDuringOutageIsReportedWhenItIsBack) {
  const std::string url = site_.url();
  workspace_.write_list(check_list({url}));
  const std::string address = events_.host();
  auto listener = std::make_unique<TrellumListener>(address, 5011);
  ChildProcess& daemon = start_daemon();

  auto first = next_site_event(*listener, url);
  ASSERT_TRUE(first.has_value()) << daemon.err();
  EXPECT_EQ(first->at("flags"), 0);
  ASSERT_EQ(listener->stop(), 0);
  listener.reset();

  site_.answer(500);
  ASSERT_TRUE(daemon.wait_for_line("INFO Event daemon " + address +
                                       ":5011 unreachable "
                                       "(connection refused)",
                                   30s))
      << daemon.err();
  std::optional<Json> stored;
  ASSERT_TRUE(wait_until(
      [&] {
        stored = workspace_.record(url);
        return stored && stored->at("rc") == "500";
      },
      30s))
      << "the record holds the change; it holds "
      << (stored ? stored->dump() : "nothing");

  TrellumListener again(address, 5011);
  auto change = next_site_event(again, url);
  ASSERT_TRUE(change.has_value()) << daemon.err();
  EXPECT_EQ(change->at("flags"), 1);
  EXPECT_EQ(change->at("rc"), 2);
  EXPECT_EQ(change->at("data"),
            url + " Error occurred while loading site: 500");
  const auto line = daemon.wait_for_line("INFO Event daemon ", 30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr(address + ":5011 is back; "));
  // Reported once: the next result of the same rc is a perf event only.
  auto next = next_site_event(again, url);
  ASSERT_TRUE(next.has_value());
  if (next->at("flags") == 0) next = next_site_event(again, url);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->at("flags"), 0);
}

// An event daemon that accepts TCP and never answers costs the stage one
// bounded handshake per back-off, not two per event: every URL's record
// stays current, stored again at each iteration. Two handshakes of 2 s per
// event would take 40 s to store the first iteration's ten records.
TEST_F(EventOutageTest, SlowBlackHoleReceiverKeepsRecordsCurrent) {
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) urls.push_back(site_.url(std::to_string(i)));
  workspace_.write_list(check_list(urls));
  BlackHole hole(events_.host());
  ChildProcess& daemon = start_daemon();
  const auto line = daemon.wait_for_line("INFO Event daemon ", 30s);
  ASSERT_TRUE(line.has_value()) << daemon.err();
  EXPECT_THAT(*line, HasSubstr(events_.host() +
                               ":5011 unreachable (time-out in the TLS "
                               "handshake)"));

  // Every record of the first iteration, then every one stored again by a
  // later iteration (5 s later, so its "starttime" differs).
  std::optional<std::vector<std::string>> first;
  ASSERT_TRUE(wait_until(
      [&] { return (first = starttimes(workspace_, urls)).has_value(); }, 30s))
      << "not every URL has a record";
  std::optional<std::vector<std::string>> later;
  wait_until(
      [&] {
        later = starttimes(workspace_, urls);
        if (!later) return false;
        for (std::size_t i = 0; i < urls.size(); ++i) {
          if ((*later)[i] == (*first)[i]) return false;
        }
        return true;
      },
      30s);
  ASSERT_TRUE(later.has_value()) << "a record went away";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_NE((*later)[i], (*first)[i]) << "not stored again: " << urls[i];
  }
  EXPECT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";
}

// A change owed to the event daemon when the daemon stops, by SIGTERM or by
// SIGKILL: the next run reports it once the event daemon is back, and only
// once.
class OwedAtStopTest : public EventOutageTest,
                       public ::testing::WithParamInterface<int> {};

TEST_P(OwedAtStopTest, ChangeOwedAtTheStopIsReportedOnceAfterTheRestart) {
  const std::string url = site_.url();
  workspace_.write_list(check_list({url}));
  const std::string address = events_.host();
  auto listener = std::make_unique<TrellumListener>(address, 5011);
  ChildProcess& first = start_daemon();
  ASSERT_TRUE(next_site_event(*listener, url).has_value()) << first.err();
  ASSERT_EQ(listener->stop(), 0);
  listener.reset();

  site_.answer(500);
  const std::string owed_key = "corvane:owed:" + url;
  ASSERT_TRUE(wait_until([&] { return redis_.get(owed_key).has_value(); }, 30s))
      << first.err();
  EXPECT_EQ(
      Json::parse(*redis_.get(owed_key)),
      Json::parse(R"({"listedas": ")" + url + R"(", "announcedrc": "200"})"));
  EXPECT_EQ(workspace_.record(url)->at("rc"), "500");
  first.signal(GetParam());
  ASSERT_TRUE(first.wait(30s).has_value()) << "the first run did not end";

  TrellumListener again(address, 5011);
  ChildProcess& second = start_daemon();
  const auto change = next_site_event(again, url);
  ASSERT_TRUE(change.has_value()) << second.err();
  EXPECT_EQ(change->at("flags"), 1);
  EXPECT_EQ(change->at("rc"), 2);
  EXPECT_EQ(change->at("data"),
            url + " Error occurred while loading site: 500");
  // Its own perf event, then the next iteration's: no change again.
  for (int i = 0; i < 2; ++i) {
    const auto next = next_site_event(again, url);
    ASSERT_TRUE(next.has_value()) << second.err();
    EXPECT_EQ(next->at("flags"), 0);
  }
  EXPECT_EQ(redis_.get(owed_key), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Signals, OwedAtStopTest,
                         ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return std::string(signal.param == SIGTERM ? "Term"
                                                                      : "Kill");
                         });

// Seconds since midnight of a record's "starttime" (its date is left out:
// the gaps measured here are seconds).
double seconds_of_day(const std::string& starttime) {
  const std::string time = starttime.substr(starttime.find('T') + 1);
  return std::stoi(time.substr(0, 2)) * 3600.0 +
         std::stoi(time.substr(3, 2)) * 60.0 + std::stod(time.substr(6));
}

// The global evaluation connects once an iteration, after its sleep. With
// an event daemon that accepts TCP and never answers, its back-off leaves
// the next iteration without an attempt, then more: iterations keep their
// delay but for the few that try. Without it, each of them would wait out
// the handshake's bound on top of the delay: eight gaps of 5 + 3 s took
// 64 s; with the back-off, three of the eight tried (49 s). Each check
// starts right after its iteration's start, so its record's "starttime"
// stands for it.
TEST_F(EventOutageTest, BlackHoleReceiverLeavesIterationsTheirDelay) {
  const std::string url = site_.url("iterations");
  workspace_.write_list(check_list({url}));
  BlackHole hole(events_.host());
  constexpr int DELAY = 5;
  constexpr int TIMEOUT = 3;
  constexpr std::size_t GAPS = 8;
  ChildProcess& daemon = workspace_.start(
      {"--delay", std::to_string(DELAY), "--timeout", std::to_string(TIMEOUT)});
  std::vector<double> starts;
  wait_until(
      [&] {
        if (const auto record = workspace_.record(url)) {
          const double start =
              seconds_of_day(record->at("starttime").get<std::string>());
          if (starts.empty() || start != starts.back()) starts.push_back(start);
        }
        return starts.size() > GAPS || daemon.wait(0ms).has_value();
      },
      std::chrono::seconds((DELAY + TIMEOUT) * (GAPS + 2)));
  ASSERT_EQ(daemon.wait(0ms), std::nullopt) << daemon.err();
  ASSERT_GT(starts.size(), GAPS) << "too few iterations";
  double spent = starts[GAPS] - starts[0];
  if (spent < 0) spent += 24 * 3600;  // past midnight
  // At most half of them may wait out the handshake; without a back-off
  // all of them do.
  EXPECT_LT(spent, GAPS * DELAY + GAPS / 2 * TIMEOUT);
  EXPECT_GE(spent, GAPS * DELAY - 1) << "iterations shorter than the delay";
}

}  // namespace
}  // namespace corvane_test
