// The orderly stop of the whole daemon, through the real binary with a real
// site, redis-server and trellum-listen on loopback.
#include <csignal>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/certs.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A site with a page that answers after two seconds, a chain of three
// redirects that each take a second and a half (a walk of 4.5 s, although
// no hop is silent for two), one that never answers, and a quick one.
class SlowSite {
 public:
  SlowSite() {
    auto& server = site_.server();
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2s);
      res.set_content("<html>hello</html>", "text/html");
    });
    server.Get(R"(/hop(\d))",
               [](const httplib::Request& req, httplib::Response& res) {
                 std::this_thread::sleep_for(1500ms);
                 const int hop = std::stoi(req.matches[1]);
                 if (hop < 3) {
                   res.status = 302;
                   res.set_header("Location", "/hop" + std::to_string(hop + 1));
                 } else {
                   res.set_content("<html>hello</html>", "text/html");
                 }
               });
    server.Get("/never", [this](const httplib::Request&, httplib::Response&) {
      site_.stall();
    });
    server.Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>hello</html>", "text/html");
    });
    site_.start();
  }

  std::string url(const std::string& path) const { return site_.url(path); }
  int requests_for(const std::string& path) const {
    return site_.requests_for(path);
  }

  // Waits (bounded) until requests for `path` number more than `before`.
  bool wait_for_request(const std::string& path, int before = 0) {
    return wait_until([&] { return site_.requests_for(path) > before; }, 10s);
  }

 private:
  TestSite site_;
};

// Whether `signal` waits, sent to process `pid` and not yet taken by any of
// its threads: its bit in ShdPnd of /proc/PID/status.
bool signal_pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1;
    }
  }
  ADD_FAILURE() << "no ShdPnd in /proc/" << pid << "/status";
  return false;
}

class ShutdownTest : public ::testing::Test {
 protected:
  // One worker checks `first`; the quick pages wait behind it. The delay is
  // long: no iteration ends, so no global event comes while a test runs.
  ChildProcess& start_daemon(const std::string& first, int quick_pages,
                             const std::string& timeout) {
    Json urls = Json::array();
    urls.push_back(
        {{"url", site_.url(first)}, {"tests", {{"positive", {"hello"}}}}});
    for (int i = 0; i < quick_pages; ++i) {
      urls.push_back({{"url", site_.url("/quick?" + std::to_string(i))},
                      {"tests", nullptr}});
    }
    workspace_.write_list(Json{{"urls", urls}}.dump());
    return workspace_.start(
        {"--delay", "600", "--timeout", timeout, "--threads", "1"});
  }

  std::optional<std::string> stored_rc(const std::string& path) {
    const auto record = workspace_.record(site_.url(path));
    if (!record) return std::nullopt;
    return record->at("rc").get<std::string>();
  }

  SlowSite site_;
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace_{redis_, listener_->address()};
};

// The check that was running when the signal came delivers within the
// grace: its events are sent and its record stored, the checks still queued
// are dropped, the event connection is closed, and only then does the
// daemon say it has stopped and end with status 0.
TEST_F(ShutdownTest, RunningCheckIsReportedQueuedOnesDropped) {
  for (const auto& [sig, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    const int before = site_.requests_for("/slow");
    ChildProcess& daemon = start_daemon("/slow", 2, "10");
    ASSERT_TRUE(site_.wait_for_request("/slow", before)) << daemon.err();
    daemon.signal(sig);

    const auto stopped = daemon.wait_for_line("INFO Stopped on", 20s);
    ASSERT_TRUE(stopped.has_value()) << daemon.err();
    EXPECT_EQ(*stopped,
              std::string("INFO Stopped on ") + name +
                  ": 2 queued checks and 0 retries dropped, 1 results of "
                  "running checks reported, 0 waiting results left "
                  "unreported when the grace ended, 0 checks still running "
                  "abandoned");
    EXPECT_EQ(daemon.read_line(2s), std::nullopt) << "a line after the last";
    EXPECT_EQ(daemon.wait(10s), std::optional<int>(0)) << daemon.err();

    EXPECT_EQ(stored_rc("/slow"), "200");
    EXPECT_EQ(stored_rc("/quick?0"), std::nullopt);
    const auto perf = listener_->next_event(5s);
    ASSERT_TRUE(perf.has_value());
    EXPECT_EQ(perf->at("object"), "SITE-" + site_.url("/slow"));
    EXPECT_EQ(perf->at("flags"), 0);
    // The daemon closed its connection in order; nothing follows it.
    EXPECT_TRUE(listener_->wait_for_err_line(": closed", 5s))
        << listener_->err();
    EXPECT_EQ(listener_->next_event(1s), std::nullopt);

    ASSERT_EQ(
        redis_.command({"DEL", workspace_.record_key(site_.url("/slow"))}),
        "1");
  }
}

// A check that outlives the grace period (--timeout, here 2 s) does not
// hold the stop: it is abandoned and counted, and nothing is stored for it.
TEST_F(ShutdownTest, CheckOutlivingTheGraceIsAbandoned) {
  ChildProcess& daemon = start_daemon("/hop1", 0, "2");
  ASSERT_TRUE(site_.wait_for_request("/hop1")) << daemon.err();
  daemon.signal(SIGTERM);
  const auto stopped = daemon.wait_for_line("INFO Stopped on", 20s);
  ASSERT_TRUE(stopped.has_value()) << daemon.err();
  EXPECT_THAT(*stopped, HasSubstr("0 results of running checks reported, 0 "
                                  "waiting results left unreported when the "
                                  "grace ended, 1 checks still running "
                                  "abandoned"));
  EXPECT_EQ(daemon.wait(10s), std::optional<int>(0));
  EXPECT_EQ(stored_rc("/hop1"), std::nullopt);
}

// An operator who asks twice does not wait for the grace. The second
// signal is sent once the daemon has taken the first: sent together, both
// would wait at once, and the lower-numbered SIGINT would be taken first.
TEST_F(ShutdownTest, SecondSignalEndsAtOnce) {
  ChildProcess& daemon = start_daemon("/never", 0, "20");
  ASSERT_TRUE(site_.wait_for_request("/never")) << daemon.err();
  daemon.signal(SIGTERM);
  ASSERT_TRUE(
      wait_until([&] { return !signal_pending(daemon.pid(), SIGTERM); }, 10s))
      << "the daemon never took SIGTERM";
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(10s), std::optional<int>(1));
  EXPECT_THAT(daemon.err(), HasSubstr("SIGINT while stopping"));
}

// A SIGINT that the parent left ignored stays ignored, as for any program
// started in the background of a script: the Ctrl-C meant for the script
// does not stop the daemon, which then stops on the script's SIGTERM. Both
// are sent at once: a daemon that took the SIGINT would take it first, say
// so in its last line, and end at once on the SIGTERM with status 1.
TEST_F(ShutdownTest, SigintLeftIgnoredByTheParentStaysIgnored) {
  workspace_.write_list(
      Json{{"urls", {{{"url", site_.url("/quick")}, {"tests", nullptr}}}}}
          .dump());
  // As a script's shell leaves it: ignored, then the daemon put in its
  // place by exec.
  ChildProcess daemon(
      {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh", CORVANED_PATH,
       "--infile", "list.json", "--redis", redis_.host(), "--trellumhost",
       listener_->address(), "--cacert", test_certs().ca, "--delay", "600"},
      workspace_.path());
  ASSERT_TRUE(site_.wait_for_request("/quick")) << daemon.err();
  daemon.signal(SIGINT);
  daemon.signal(SIGTERM);
  const auto stopped = daemon.wait_for_line("INFO Stopped on", 20s);
  ASSERT_TRUE(stopped) << daemon.err();
  EXPECT_THAT(*stopped, HasSubstr("Stopped on SIGTERM"));
  EXPECT_EQ(daemon.wait(10s), std::optional<int>(0)) << daemon.err();
}

}  // namespace
}  // namespace corvane_test
