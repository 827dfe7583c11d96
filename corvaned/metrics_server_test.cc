/*
 * Checks the health rules and the request answers as plain function calls, then the server over
 * real loopback sockets. The first two run tables of cases, the health ones each starting from a
 * fresh set of healthy inputs. The socket tests ask for port 0 and read back the port the kernel
 * chose, so they need no fixed port. Server and clients share one process, which lets a test count
 * the descriptors both sides hold.
 */
#include "corvaned/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

// The inputs of a healthy daemon with delay 300 and timeout 30 (limit
// 630 s), 4 workers, at second 10000.
HealthInputs healthy() {
  // Every rule has slack here: the last iteration started 200 s ago and the last result came 10 s
  // ago. workers_running stays 0, so the worker rule is silent until a case sets it.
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

// The rules compare with >=, so the cases sit on both sides of the limit: a start at 9370.1 is
// 629.9 s old and passes, one at 9370 is exactly 630 s old and fails. The rules are tried in order
// (iteration, workers, results), so a case for a later rule must leave the earlier ones satisfied.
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
         // With no iteration yet, the time counts from started_at: 600 - 0 is under 630.
         in.now = 600;
         in.last_iteration_start = std::nullopt;
         in.checks_owed_since = std::nullopt;
         in.last_result = std::nullopt;
       },
       ""},
      {"NoIterationSinceStart",
       [](HealthInputs& in) {
         // The same state 100 s later is past the limit, and the reason has its own wording
         // because there is no last iteration to name.
         in.now = 700;
         in.last_iteration_start = std::nullopt;
         in.checks_owed_since = std::nullopt;
         in.last_result = std::nullopt;
       },
       "no iteration has started in the 700 s since start"},
      // Three of four workers on endless pages: the fourth still checks.
      {"SomeWorkersPinned",
       [](HealthInputs& in) {
         // 3 running is fewer than 4 workers, so the ages are not looked at, however large.
         in.workers_running = 3;
         in.oldest_check_age = in.newest_check_age = 5000;
       },
       ""},
      {"AllWorkersBusyButRecently",
       [](HealthInputs& in) {
         in.workers_running = 4;
         in.oldest_check_age = 5000;
         // The newest check decides: at 629 s one worker took up its check within the limit, so
         // the 5000 s of the oldest does not matter.
         in.newest_check_age = 629;
       },
       ""},
      {"AllWorkersPinned",
       [](HealthInputs& in) {
         in.workers_running = 4;
         in.oldest_check_age = 5000;
         // Now even the newest check has reached 630 s, so all four have. The reason still quotes
         // the age of the oldest.
         in.newest_check_age = 630;
       },
       "every check worker (4) has been on the same check for more than two "
       "delays and a time-out (630 s), the longest for 5000 s"},
      {"NoResultForTooLong", [](HealthInputs& in) { in.last_result = 9370; },
       "no check has given a result in 630 s"},
      {"NoResultEverSinceEntriesCame",
       [](HealthInputs& in) {
         // With no result at all, the time counts from checks_owed_since: 10000 - 9370 = 630.
         in.last_result = std::nullopt;
         in.checks_owed_since = 9370;
       },
       "no check has given a result in 630 s"},
      // The list had no entries until lately: an old result counts from
      // then.
      {"EntriesCameLately",
       [](HealthInputs& in) {
         // The later of the two times counts: max(9400, 100) = 9400, which is 600 s ago. Counting
         // from the result alone would give 9900 s and a false alarm.
         in.last_result = 100;
         in.checks_owed_since = 9400;
       },
       ""},
      {"NoResultOwedForAnEmptyList",
       [](HealthInputs& in) {
         in.last_result = 100;
         // nullopt switches the result rule off, although the last result is 9900 s old.
         in.checks_owed_since = std::nullopt;
       },
       ""},
      // --threads 0 checks nothing: a list with entries is never checked.
      {"NoWorkers",
       [](HealthInputs& in) {
         // The worker rule requires at least one worker, so it is skipped and the result rule
         // reports instead: 10000 - 100 = 9900 s since checks were first owed.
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
      // The fallback text makes a missing reason fail as a readable mismatch instead of reading an
      // empty optional.
      EXPECT_THAT(problem.value_or("(healthy)"), HasSubstr(c.problem))
          << c.name;
    }
  }
}

struct RequestCase {
  const char* name;
  std::string head;
  std::string answer;  // the whole answer
};

TEST(AnswerRequestTest, RoutesEachRequest) {
  std::optional<std::string> problem;
  const auto render = [] { return std::string("a_metric 1\n"); };
  // Captured by reference, so setting `problem` further down changes what this same callback
  // reports.
  const auto health = [&problem] { return problem; };
  const auto answer = [](std::string_view status, std::string_view type,
                         std::string_view body, bool with_body = true) {
    // Content-Length is the size of the full body even when the body is left out, as an answer to
    // HEAD must state what GET would send.
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, type, body.size(), with_body ? body : "");
  };
  const std::string text = "text/plain; charset=utf-8";
  const std::string exposition = "text/plain; version=0.0.4; charset=utf-8";
  const RequestCase cases[] = {
      {"Metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       answer("200 OK", exposition, "a_metric 1\n")},
      {"MetricsWithQuery", "GET /metrics?x=1 HTTP/1.0\r\n\r\n",
       answer("200 OK", exposition, "a_metric 1\n")},
      {"Healthz", "GET /healthz HTTP/1.1\n\n", answer("200 OK", text, "ok\n")},
      {"HeadHasNoBody", "HEAD /healthz HTTP/1.1\r\n\r\n",
       answer("200 OK", text, "ok\n", false)},
      {"OtherPath", "GET / HTTP/1.1\r\n\r\n",
       answer("404 Not Found", text, "not found\n")},
      {"OtherMethod", "POST /metrics HTTP/1.1\r\n\r\n",
       answer("404 Not Found", text, "not found\n")},
      {"NoVersion", "GET /metrics\r\n\r\n",
       answer("400 Bad Request", text, "bad request\n")},
      {"NotHttp", "GET /metrics SPDY/3\r\n\r\n",
       answer("400 Bad Request", text, "bad request\n")},
      {"EmptyLine", "\r\n\r\n",
       answer("400 Bad Request", text, "bad request\n")},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(answer_request(c.head, render, health), c.answer) << c.name;
  }
  problem = "stale";
  EXPECT_EQ(answer_request("GET /healthz HTTP/1.1\r\n\r\n", render, health),
            answer("503 Service Unavailable", text, "stale\n"));
  // An exception from a callback must become a 500 with its message as the body, not escape from
  // answer_request: on the server's thread it would end the process.
  const auto failing = []() -> std::string {
    throw std::runtime_error("no memory");
  };
  EXPECT_EQ(answer_request("GET /metrics HTTP/1.1\r\n\r\n", failing, health),
            answer("500 Internal Server Error", text, "no memory\n"));
}

TEST(MetricsServerTest, ServesMetricsHealthAndNothingElse) {
  // Atomic because the health callback reads it on the server's thread while the test writes it.
  // It is declared before the server, so it is destroyed after the server's destructor has joined
  // that thread.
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
  // "/metrics/x" shows that a path must match whole, not by its beginning.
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
    // `first` is still listening, so the bind fails and the constructor throws; SO_REUSEADDR does
    // not let two sockets listen on one port on Linux.
    MetricsServer second(
        ListenAddress{"127.0.0.1", first.port()}, [] { return std::string(); },
        [] { return std::optional<std::string>(); });
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("--metrics: cannot listen on 127.0.0.1:"));
  }
}

// Counts the entries of /proc/self/fd, including the descriptor that reads the directory itself.
// Each call adds that same one, so it cancels out when two counts are subtracted.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A connected socket to the server on `port`, or -1.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This succeeds once the kernel has queued the connection, which may be before the server
  // accepts it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd`: it reads end-of-file (or a reset)
// within `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char buf[256];
  // Reads past any answer that came first, since end-of-file shows up only after the data sent
  // before it.
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    // Nothing more to read and no end-of-file: the connection is still open. The rest of `wait` is
    // not used.
    if (n < 0) return false;
  }
}

// Clients that send nothing, or a head that never ends, keep at most
// MAX_METRICS_CONNECTIONS of the process's descriptors, and none of them
// keeps a probe waiting: the oldest gives way to the newest.
TEST(MetricsServerTest, IdleAndSlowConnectionsNeitherBlockNorHoldDescriptors) {
  MetricsServer server(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string("m 1\n"); },
      [] { return std::optional<std::string>(); });
  // 96 connections against a cap of 32, so the server must evict many times over.
  constexpr int HELD = 3 * static_cast<int>(MAX_METRICS_CONNECTIONS);
  // Taken after the server has started, so its listener and wake-up descriptor are already in the
  // count and only connections add to the difference.
  const std::size_t before = open_descriptors();
  std::vector<int> held;
  for (int i = 0; i < HELD; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Every other one starts a head and never ends it.
    if (i % 2 == 1) send(fd, "GET /metr", 9, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  httplib::Client client("127.0.0.1", server.port());
  // Longer than the 1500 ms allowed below, so a probe held up for the server's 2 s time-out can
  // still return and fail on its measured time.
  client.set_read_timeout(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  const auto res = client.Get("/healthz");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Measured: about 1 ms. Only a probe queued behind the held connections
  // waits for their time-outs, 2 s and more.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The clients' own descriptors, and at most the server's cap.
  EXPECT_LE(open_descriptors() - before, HELD + MAX_METRICS_CONNECTIONS);
  // The oldest were closed to make room.
  EXPECT_TRUE(closed_by_server(held.front(), std::chrono::seconds(5)));
  for (const int fd : held) close(fd);
}

// A head that does not arrive whole within the time-out ends its
// connection, without an answer.
TEST(MetricsServerTest, SlowHeadIsCutOffAfterTheTimeout) {
  MetricsServer server(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string("m 1\n"); },
      [] { return std::optional<std::string>(); });
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send(fd, "GET /metrics HTTP/1.1\r\n", 24, MSG_NOSIGNAL);
  // The server's deadline runs from its accept, which can come before this moment, so the lower
  // bound below gives way by 100 ms: the close must take at least 1900 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(fd, METRICS_IO_TIMEOUT * 5));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            METRICS_IO_TIMEOUT - std::chrono::milliseconds(100));
  close(fd);
}

TEST(MetricsServerTest, OversizedHeadIsRefused) {
  MetricsServer server(
      ListenAddress{"127.0.0.1", 0}, [] { return std::string("m 1\n"); },
      [] { return std::optional<std::string>(); });
  httplib::Client client("127.0.0.1", server.port());
  // The padding alone is 1024 bytes, so the request line and header name push the head over the
  // limit.
  const auto res = client.Get(
      "/metrics", {{"X-Padding", std::string(METRICS_MAX_HEAD, 'x')}});
  // The client gets the 431 whole because the server, after answering, reads what is left of the
  // request before it closes; unread bytes could turn the close into a reset.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 431);
}

}  // namespace
}  // namespace corvaned
