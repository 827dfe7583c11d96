#include "corvaned/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

// The inputs of a healthy daemon with delay 300 and timeout 30 (limit
// 630 s), 4 workers, at second 10000.
HealthInputs healthy() {
  HealthInputs in;
  in.now = 10000;
  in.started_at = 0;
  in.last_iteration_start = 9800;
  in.checks_owed_since = 100;
  in.last_result = 9990;
  in.workers = 4;
  in.delay = 300;
  in.timeout = 30;
  return in;
}

struct HealthCase {
  const char* name;
  std::function<void(HealthInputs&)> change;
  std::string problem;  // a part of the reason; empty for healthy
};

TEST(HealthTest, EachRuleAgainstTwoDelaysAndATimeout) {
  const HealthCase cases[] = {
      {"Healthy", [](HealthInputs&) {}, ""},
      {"IterationJustInTime",
       [](HealthInputs& in) { in.last_iteration_start = 9370.1; }, ""},
      {"IterationLate",
       [](HealthInputs& in) { in.last_iteration_start = 9370; },
       "the last iteration started 630 s ago"},
      {"NoIterationYet",
       [](HealthInputs& in) {
         in.now = 600;
         in.last_iteration_start = std::nullopt;
         in.checks_owed_since = std::nullopt;
         in.last_result = std::nullopt;
       },
       ""},
      {"NoIterationSinceStart",
       [](HealthInputs& in) {
         in.now = 700;
         in.last_iteration_start = std::nullopt;
         in.checks_owed_since = std::nullopt;
         in.last_result = std::nullopt;
       },
       "no iteration has started in the 700 s since start"},
      // Three of four workers on endless pages: the fourth still checks.
      {"SomeWorkersPinned",
       [](HealthInputs& in) {
         in.workers_running = 3;
         in.oldest_check_age = in.newest_check_age = 5000;
       },
       ""},
      {"AllWorkersBusyButRecently",
       [](HealthInputs& in) {
         in.workers_running = 4;
         in.oldest_check_age = 5000;
         in.newest_check_age = 629;
       },
       ""},
      {"AllWorkersPinned",
       [](HealthInputs& in) {
         in.workers_running = 4;
         in.oldest_check_age = 5000;
         in.newest_check_age = 630;
       },
       "every check worker (4) has been on the same check for more than two "
       "delays and a time-out (630 s), the longest for 5000 s"},
      {"NoResultForTooLong", [](HealthInputs& in) { in.last_result = 9370; },
       "no check has given a result in 630 s"},
      {"NoResultEverSinceEntriesCame",
       [](HealthInputs& in) {
         in.last_result = std::nullopt;
         in.checks_owed_since = 9370;
       },
       "no check has given a result in 630 s"},
      // The list had no entries until lately: an old result counts from
      // then.
      {"EntriesCameLately",
       [](HealthInputs& in) {
         in.last_result = 100;
         in.checks_owed_since = 9400;
       },
       ""},
      {"NoResultOwedForAnEmptyList",
       [](HealthInputs& in) {
         in.last_result = 100;
         in.checks_owed_since = std::nullopt;
       },
       ""},
      // --threads 0 checks nothing: a list with entries is never checked.
      {"NoWorkers",
       [](HealthInputs& in) {
         in.workers = 0;
         in.last_result = std::nullopt;
       },
       "no check has given a result in 9900 s"},
  };
  for (const HealthCase& c : cases) {
    HealthInputs in = healthy();
    c.change(in);
    const std::optional<std::string> problem = health_problem(in);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, std::nullopt) << c.name;
    } else {
      EXPECT_THAT(problem.value_or("(healthy)"), HasSubstr(c.problem))
          << c.name;
    }
  }
}

TEST(MetricsServerTest, ServesMetricsHealthAndNothingElse) {
  std::atomic<bool> healthy = true;
  MetricsServer server(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string("a_metric 1\n"); },
      [&healthy]() -> std::optional<std::string> {
        if (healthy) return std::nullopt;
        return std::string("stale");
      });
  httplib::Client client("127.0.0.1", server.port());
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->body, "a_metric 1\n");
  EXPECT_EQ(metrics->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  const auto ok = client.Get("/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  healthy = false;
  const auto stale = client.Get("/healthz");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 503);
  EXPECT_EQ(stale->body, "stale\n");
  for (const char* path : {"/", "/metrics/x", "/favicon.ico"}) {
    const auto other = client.Get(path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }
}

TEST(MetricsServerTest, PortInUseIsRefusedWithTheOption) {
  MetricsServer first(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string(); },
      [] { return std::optional<std::string>(); });
  try {
    MetricsServer second(
        ListenAddress{"127.0.0.1", first.port()}, [] { return std::string(); },
        [] { return std::optional<std::string>(); });
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("--metrics: cannot listen on 127.0.0.1:"));
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Connections that send nothing are taken only as fast as the handlers
// serve them: the rest wait in the kernel's backlog and hold none of the
// process's descriptors.
TEST(MetricsServerTest, IdleConnectionsHoldFewDescriptors) {
  MetricsServer server(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string("m 1\n"); },
      [] { return std::optional<std::string>(); });
  constexpr int IDLE = 16;
  const std::size_t before = open_descriptors();
  std::vector<int> idle;
  for (int i = 0; i < IDLE; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The idle clients' own descriptors, and at most the two being served,
  // the four queued and the one the accept thread holds.
  EXPECT_LE(open_descriptors() - before, IDLE + 7u);
  for (const int fd : idle) close(fd);
}

}  // namespace
}  // namespace corvaned
