// The whole daemon when its surroundings can't keep up: sites slower than
// the delay, and readers of standard output and standard error that stop
// reading. A real
// redis-server, trellum-listen and sites served in-process, on loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/canned_server.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A web site on 127.0.0.1 (port 0) whose every page answers 200 after
// `delay`, counting the GETs as they come in.
class Site {
 public:
  explicit Site(std::chrono::milliseconds delay) {
    server_.Get(".*",
                [this, delay](const httplib::Request&, httplib::Response& res) {
                  {
                    std::lock_guard<std::mutex> lock(mu_);
                    ++gets_;
                  }
                  changed_.notify_all();
                  // The site's own slowness, not a wait for something.
                  std::this_thread::sleep_for(delay);
                  res.set_content("ok", "text/plain");
                });
    // Bound and listening from here on; connections wait in the backlog
    // until the thread accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("site: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string url(int page) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/page/" +
           std::to_string(page);
  }

  int gets() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_;
  }

  // The GETs so far once none has come for `quiet`, or after `limit`.
  int gets_once_quiet(std::chrono::milliseconds quiet,
                      std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const int seen = gets_;
      if (!changed_.wait_for(lock, quiet, [&] { return gets_ != seen; }) ||
          Clock::now() >= deadline) {
        return gets_;
      }
    }
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int gets_ = 0;  // guarded by mu_
};

// Reads the listener's events on a thread of its own, so that its output
// never fills and stalls the daemon's event connection.
class EventDrain {
 public:
  explicit EventDrain(TrellumListener& listener)
      : thread_([&listener](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (!listener.next_event(200ms) &&
                listener.process().wait(0ms).has_value()) {
              return;
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

class DaemonPressureTest : public ::testing::Test {
 protected:
  ChildProcess& start_daemon(
      const std::string& threads,
      std::optional<int> stdout_pipe_size = std::nullopt) {
    return workspace_.start(
        {"--delay", "5", "--timeout", "2", "--threads", threads},
        stdout_pipe_size);
  }

  // The "starttime" of the URL's stored record, or "" when there is none.
  std::string stored_starttime(const std::string& url) {
    const auto record = workspace_.record(url);
    return record ? record->at("starttime").get<std::string>() : "";
  }

  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  EventDrain drain_{*listener_};
  DaemonWorkspace workspace_{redis_, listener_->address()};
};

const char* const SKIPPED_LINE =
    "INFO Skipped [0-9]+ check-list entries whose check from an earlier "
    "iteration is still queued or running";

// One worker needs 7.2 s for the 24 checks of an iteration that lasts 5 s.
// An entry is not queued again while its request from an earlier
// iteration waits, so the queue holds at most one request per entry,
// however long the daemon runs.
TEST_F(DaemonPressureTest, SlowSitesKeepAtMostOneRequestPerEntryQueued) {
  constexpr int ENTRIES = 24;
  Site site(300ms);
  std::vector<std::string> urls;
  for (int i = 0; i < ENTRIES; ++i) urls.push_back(site.url(i));
  workspace_.write_list(check_list(urls));
  ChildProcess& daemon = start_daemon("1");

  // The second and third iterations find checks of the earlier ones still
  // waiting.
  for (int i = 0; i < 2; ++i) {
    const auto line = daemon.wait_for_line("INFO Skipped ", 20s);
    ASSERT_TRUE(line.has_value()) << daemon.err();
    EXPECT_THAT(*line, MatchesRegex(SKIPPED_LINE));
  }
  // Queueing of the third iteration is done: from here on, nothing more is
  // queued and the worker only works off what waits.
  const int before = site.gets();
  workspace_.write_list(check_list({}));
  const int backlog = site.gets_once_quiet(2s, 30s) - before;
  // Without the skipping, three iterations' 72 requests less the 33 or so
  // checked would still wait.
  EXPECT_LE(backlog, ENTRIES + 1) << "the one being checked may add one";
  EXPECT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";
}

// Standard output is a one-page pipe that the test stops reading. Every
// iteration logs about 1.6 MB (two lines of 8 KB per failing entry), far
// more than the pipe and the log buffer hold; the checks and the result
// stage must go on storing records all the same, and the lines that did not
// fit are counted once the reader is back.
TEST_F(DaemonPressureTest, SlowRecordsKeepComingWhileStdoutIsBlocked) {
  constexpr int FAILING = 100;
  Site site(0ms);
  HeldLoopbackPort refused(HeldLoopbackPort::Mode::kRefuse);
  std::vector<std::string> urls{site.url(0)};
  const std::string long_path(8000, 'x');
  for (int i = 0; i < FAILING; ++i) {
    urls.push_back("http://127.0.0.1:" + std::to_string(refused.port()) + "/" +
                   long_path + "/" + std::to_string(i));
  }
  workspace_.write_list(check_list(urls));
  ChildProcess& daemon = start_daemon("4", 4096);
  // From here on nothing reads the daemon's standard output (not even
  // err(), which reads both) until the records have been seen.

  // The first iteration stores every record, although its lines fill the
  // pipe and the buffer many times over.
  const auto all_stored = [&] {
    return redis_.command({"DBSIZE"}) == std::to_string(FAILING + 1);
  };
  ASSERT_TRUE(wait_until(all_stored, 30s))
      << "records: " << redis_.command({"DBSIZE"}).value_or("?");
  // The second iteration updates them while standard output stays blocked.
  const std::string good_first = stored_starttime(urls[0]);
  const std::string failing_first = stored_starttime(urls[FAILING]);
  EXPECT_TRUE(wait_until(
      [&] {
        return stored_starttime(urls[0]) != good_first &&
               stored_starttime(urls[FAILING]) != failing_first;
      },
      20s))
      << "no record was updated while standard output was blocked";
  ASSERT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";

  // The reader is back: first the lines held, then the count of the rest,
  // then the lines of later checks.
  const auto first = daemon.read_line(10s);
  ASSERT_TRUE(first.has_value()) << daemon.err();
  EXPECT_THAT(*first, MatchesRegex("(INFO|DEBUG)[: ].*"));
  const auto notice = daemon.wait_for_line("INFO Dropped ", 30s);
  ASSERT_TRUE(notice.has_value()) << daemon.err();
  EXPECT_THAT(*notice,
              MatchesRegex("INFO Dropped [1-9][0-9]* log lines while standard "
                           "output was blocked"));
  EXPECT_TRUE(
      daemon.wait_for_line("INFO Resubmitting because of site "
                           "failure(res[rc]=ConnectionError): ",
                           30s));
  EXPECT_EQ(daemon.err(), "");
}

// The value of the unlabelled or labelled sample `series` (its name and
// labels as the exposition writes them) in a scrape of the daemon's
// --metrics port; -1 when there is none.
double scraped_value(int port, const std::string& series) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const httplib::Result res = client.Get("/metrics");
  if (!res || res->status != 200) return -1;
  const std::string prefix = series + " ";
  for (std::size_t at = 0; at < res->body.size();) {
    const std::size_t end = res->body.find('\n', at);
    const std::string line = res->body.substr(at, end - at);
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

// Standard error is a pipe that nobody reads, and the event daemon is
// down: each dropped event writes the event client's message (44 bytes,
// no line end) there, and the pipe's 64 KiB are full after about 1,500 of
// them. Each iteration drops at least one event per entry. The checks, the
// result stage and the main loop must go on all the same, and the messages
// that did not fit must be counted.
TEST(DaemonBlockedStderrTest, RecordsAndIterationsGoOnWhileStderrIsBlocked) {
  constexpr int ENTRIES = 1000;
  CannedServer site(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  std::vector<std::string> urls;
  for (int i = 0; i < ENTRIES; ++i) {
    urls.push_back(site.url("/page/" + std::to_string(i)));
  }
  RedisServer redis;
  const DedicatedAddress nobody = dedicated_address(5011);
  DaemonWorkspace workspace(redis, nobody.host());
  workspace.write_list(check_list(urls));
  const int metrics_port = unused_loopback_port();
  ChildProcess& daemon = workspace.start(
      {"--delay", "5", "--timeout", "2", "--threads", "4", "--metrics",
       "127.0.0.1:" + std::to_string(metrics_port)});
  // From here on nothing reads the daemon's standard output or error (not
  // even err(), which reads both).

  const auto starttime = [&](const std::string& url) -> std::string {
    const auto record = workspace.record(url);
    return record ? record->at("starttime").get<std::string>() : "";
  };
  ASSERT_TRUE(wait_until(
      [&] { return redis.command({"DBSIZE"}) == std::to_string(ENTRIES); },
      60s))
      << "records: " << redis.command({"DBSIZE"}).value_or("?");
  // Two more iterations store every record again, the first and the last
  // entry's included, although far more messages than the pipe holds have
  // been dropped by then.
  for (int iteration = 2; iteration <= 3; ++iteration) {
    const std::string first = starttime(urls.front());
    const std::string last = starttime(urls.back());
    EXPECT_TRUE(wait_until(
        [&] {
          return starttime(urls.front()) != first &&
                 starttime(urls.back()) != last;
        },
        30s))
        << "no record was updated in iteration " << iteration;
  }
  EXPECT_GE(scraped_value(metrics_port, "corvaned_iterations_total"), 3);
  EXPECT_GT(
      scraped_value(metrics_port,
                    "corvaned_log_lines_dropped_total{stream=\"stderr\"}"),
      0);
  EXPECT_EQ(daemon.wait(0ms), std::nullopt) << "the daemon ended";
}

const char* const RESULT_QUEUE_DEPTH =
    R"(corvaned_queue_depth{queue="result"})";

// Redis answers only between pauses of 3 s, far slower than the
// checks come: the results waiting for the stage stay within their bound
// (workers wait to hand theirs over), and a stop ends within its grace and
// its bound for the stage, counting what it left.
TEST_F(DaemonPressureTest, SlowRedisKeepsResultsWaitingBoundedAndTheStopShort) {
  constexpr int URLS = 3000;
  Site site(0ms);
  std::vector<std::string> urls;
  for (int i = 0; i < URLS; ++i) urls.push_back(site.url(i));
  workspace_.write_list(check_list(urls));
  const int metrics_port = unused_loopback_port();
  ChildProcess& daemon = workspace_.start(
      {"--delay", "300", "--timeout", "5", "--threads", "8", "--metrics",
       "127.0.0.1:" + std::to_string(metrics_port)});
  std::jthread slow_redis([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      redis_.command({"CLIENT", "PAUSE", "3000", "ALL"});
      std::this_thread::sleep_for(3100ms);
    }
  });

  double deepest = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        daemon.err();  // keeps standard output flowing
        deepest =
            std::max(deepest, scraped_value(metrics_port, RESULT_QUEUE_DEPTH));
        return deepest >= 1000;
      },
      60s))
      << "deepest " << deepest << "; " << daemon.err();
  // Long enough for an unbounded queue to have grown well past the bound.
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    deepest =
        std::max(deepest, scraped_value(metrics_port, RESULT_QUEUE_DEPTH));
    daemon.err();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(deepest, 1024);

  const auto signalled = Clock::now();
  daemon.signal(SIGTERM);
  const auto stopped = daemon.wait_for_line("INFO Stopped on", 60s);
  ASSERT_TRUE(stopped.has_value()) << daemon.err();
  EXPECT_THAT(*stopped,
              MatchesRegex(".* [1-9][0-9]* waiting results left unreported "
                           "when the grace ended, .*"));
  EXPECT_EQ(daemon.wait(10s), std::optional<int>(0));
  // The grace (--timeout 5 s) and the stage's bound (2 x 5 s + 2 s), with
  // room for a loaded machine; the units give a stop 45 s.
  EXPECT_LT(Clock::now() - signalled, 30s);
}

}  // namespace
}  // namespace corvane_test
