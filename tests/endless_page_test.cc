// A page that never ends (a stream, server-sent events, a camera) among
// ordinary ones, seen from outside: the real daemon, a real redis-server
// and trellum-listen, the pages served in-process on loopback. Its check
// never ends, since the time-out bounds each wait and the page sends a
// byte well within it; it must hold one worker and no more, the other
// pages must go on being checked, the longest-check gauge must show its
// age, and /healthz must fail once no worker is left.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/prometheus.h"
#include "tests/support/raw_http_servers.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class EndlessPageTest : public ::testing::Test {
 protected:
  EndlessPageTest() {
    site_.server().Get("/ok/.*",
                       [](const httplib::Request&, httplib::Response& res) {
                         res.set_content("<html>hello</html>", "text/html");
                       });
    site_.start();
  }

  // Starts the daemon with `threads` workers, --delay 5 and --timeout 5:
  // /healthz's limit is 15 s.
  ChildProcess& start(const std::string& threads) {
    started_ = Clock::now();
    return workspace_.start({"--threads", threads, "--delay", "5", "--timeout",
                             "5", "--metrics",
                             "127.0.0.1:" + std::to_string(metrics_port_)});
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    return client.Get(path);
  }

  // The samples of a scrape; empty when the endpoint does not answer (yet).
  std::map<std::string, double> scrape() {
    const httplib::Result res = get("/metrics");
    if (!res || res->status != 200) return {};
    return exposition_samples(res->body);
  }

  // GETs of `path` that the site has had.
  int gets(const std::string& path) {
    int n = 0;
    for (const TestSite::Request& r : site_.requests()) n += r.path == path;
    return n;
  }

  // A byte every 500 ms: ten times within --timeout.
  EndlessPage endless_{500ms};
  TestSite site_;
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  // After the pages: the daemon ends before they do.
  DaemonWorkspace workspace_{redis_, listener_->address()};
  int metrics_port_ = unused_loopback_port();
  Clock::time_point started_;
};

// Four workers, one endless page and three ordinary ones, an iteration
// every 5 s. Were the endless entry queued again at every iteration, each
// would pin one more worker, and after four iterations no page would be
// checked any more.
TEST_F(EndlessPageTest, EndlessPageHoldsOneWorkerWhileTheOthersGoOn) {
  const std::vector<std::string> pages = {"/ok/1", "/ok/2", "/ok/3"};
  std::vector<std::string> urls = {endless_.url()};
  for (const std::string& p : pages) urls.push_back(site_.url(p));
  workspace_.write_list(check_list(urls));
  ChildProcess& daemon = start("4");
  ASSERT_TRUE(wait_until([&] { return endless_.connections() >= 1; }, 30s))
      << daemon.err();
  // The endless check began before its connection came.
  const Clock::time_point connected = Clock::now();

  std::map<std::string, double> samples;
  ASSERT_TRUE(wait_until(
      [&] {
        daemon.err();  // keeps the log from filling its pipe
        samples = scrape();
        return samples["corvaned_iterations_total"] >= 7;
      },
      90s))
      << daemon.err();
  // The endless page was asked once, and its check still runs.
  EXPECT_EQ(endless_.connections(), 1);
  // Every other page was checked at (nearly) every iteration.
  for (const std::string& p : pages) {
    EXPECT_GE(gets(p), 6) << p;
    EXPECT_TRUE(workspace_.record(site_.url(p)).has_value()) << p;
  }
  EXPECT_FALSE(workspace_.record(endless_.url()).has_value());

  // The gauge shows the endless check's age: at least the time since its
  // connection came, at most the time since the daemon started.
  const double at_least = seconds_since(connected);
  samples = scrape();
  const double at_most = seconds_since(started_);
  EXPECT_GE(samples["corvaned_longest_check_seconds"], at_least);
  EXPECT_LE(samples["corvaned_longest_check_seconds"], at_most);
  EXPECT_GE(samples["corvaned_workers_busy"], 1);

  // Past the limit of /healthz (15 s), with one worker held for good and
  // three that go on.
  const httplib::Result health = get("/healthz");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(health->body, "ok\n");

  const auto line = daemon.wait_for_line("INFO Skipped ", 10s);
  ASSERT_TRUE(line.has_value()) << daemon.err();
  EXPECT_EQ(*line,
            "INFO Skipped 1 check-list entries whose check from an earlier "
            "iteration is still queued or running");
}

// One worker, and the endless page first in the list: the worker is held
// for good and nothing else is checked. /healthz is ok at first, then says
// so once two delays and a time-out (15 s) have passed.
TEST_F(EndlessPageTest, HealthzFailsWhenEveryWorkerIsHeld) {
  workspace_.write_list(check_list({endless_.url(), site_.url("/ok/1")}));
  ChildProcess& daemon = start("1");
  ASSERT_TRUE(wait_until([&] { return endless_.connections() >= 1; }, 30s))
      << daemon.err();
  const Clock::time_point connected = Clock::now();
  const httplib::Result early = get("/healthz");
  ASSERT_TRUE(early) << httplib::to_string(early.error());
  EXPECT_EQ(early->status, 200) << early->body;

  std::string reason;
  ASSERT_TRUE(wait_until(
      [&] {
        daemon.err();
        const httplib::Result res = get("/healthz");
        if (!res || res->status != 503) return false;
        reason = res->body;
        return reason.starts_with("every check worker");
      },
      60s))
      << daemon.err();
  EXPECT_THAT(reason, HasSubstr("every check worker (1) has been on the same "
                                "check for more than two delays and a "
                                "time-out (15 s), the longest for "));
  // Not before the limit.
  EXPECT_GE(seconds_since(started_), 15);
  const double at_least = seconds_since(connected);
  EXPECT_GE(scrape()["corvaned_longest_check_seconds"], at_least);
  EXPECT_EQ(gets("/ok/1"), 0);
}

}  // namespace
}  // namespace corvane_test
