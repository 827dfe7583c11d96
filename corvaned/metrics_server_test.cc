#include "corvaned/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Healthy while the last iteration started less than two delays and one
// time-out ago; before the first, counted from the start.
TEST(HealthTest, LastIterationStartAgainstTwoDelaysAndATimeout) {
  const long delay = 300;
  const long timeout = 30;  // limit: 630 s
  EXPECT_EQ(health_problem(1000.0, 800.0, delay, timeout, 0.0), std::nullopt);
  EXPECT_EQ(health_problem(1429.9, 800.0, delay, timeout, 0.0), std::nullopt);
  EXPECT_THAT(health_problem(1430.0, 800.0, delay, timeout, 0.0).value_or(""),
              HasSubstr("the last iteration started 630 s ago"));
  EXPECT_EQ(health_problem(600.0, std::nullopt, delay, timeout, 0.0),
            std::nullopt);
  EXPECT_THAT(
      health_problem(700.0, std::nullopt, delay, timeout, 0.0).value_or(""),
      HasSubstr("no iteration has started"));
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
