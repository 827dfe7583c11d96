// The daemon's --metrics endpoint seen from outside: the real daemon checks
// a known mix of pages and a SOAP call against real services on loopback,
// and its scrape must count exactly those checks, in a text that
// Prometheus' own tool and server take. A --metrics the daemon can't serve
// on must stop it at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corvaned/metrics_server.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/prometheus.h"
#include "tests/support/raw_http_servers.h"
#include "tests/support/redis_server.h"
#include "tests/support/soap_service.h"
#include "tests/support/subprocess.h"
#include "tests/support/test_site.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One daemon with --metrics over a check-list with one entry of each
// outcome, and everything it talks to. Its --delay is long, so it runs one
// iteration during a test: every check is made, retried and reported once.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  MetricsEndpointTest() {
    const auto hello = [](int status) {
      return [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content("<html>hello</html>", "text/html");
      };
    };
    site_.server().Get("/ok", hello(200));
    site_.server().Get("/content", hello(200));
    site_.server().Get("/error", hello(500));
    site_.start();
    const Json list = {
        {"urls",
         {{{"url", site_.url("/ok")}, {"tests", {{"positive", {"hello"}}}}},
          {{"url", site_.url("/content")},
           {"tests", {{"negative", {"hello"}}}}},
          {{"url", site_.url("/error")}, {"tests", nullptr}},
          // Nothing listens on port 1: every attempt is refused at once.
          {{"url", "http://127.0.0.1:1/gone"}, {"tests", nullptr}},
          {{"url", "SOAPCall " + soap_.doc_wsdl() + " reject no"},
           {"tests", nullptr}}}}};
    workspace_.write_list(list.dump());
  }

  void SetUp() override {
    daemon_ =
        &workspace_.start({"--threads", "2", "--delay", "300", "--timeout", "5",
                           "--metrics", metrics_address()});
  }

  std::string metrics_address() const {
    return "127.0.0.1:" + std::to_string(metrics_port_);
  }

  // Waits (bounded) until every entry of the list has its record. The
  // record is stored after the result is counted, so the scrape then
  // holds every check.
  void wait_for_records() {
    std::string keys;
    ASSERT_TRUE(wait_until(
        [&] {
          daemon_->err();  // keeps the log from filling its pipe
          keys = redis_.command({"DBSIZE"}).value_or("");
          return keys == "5";
        },
        60s))
        << keys << " records; " << daemon_->err();
  }

  // GET of `path` from the daemon's --metrics address.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_connection_timeout(5s);
    client.set_read_timeout(5s);
    return client.Get(path);
  }

  std::string scrape() {
    const httplib::Result res = get("/metrics");
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  TestSite site_;
  SoapService soap_;
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace_{redis_, listener_->address()};
  int metrics_port_ = unused_loopback_port();
  ChildProcess* daemon_ = nullptr;  // the workspace's
};

// Each check is counted once, under its own outcome: the content failure as
// the crit it is graded, not as a failure kind; the refused page under its
// failure word once its retries are spent; the SOAP "Value Error" as a
// graded crit, although it is retried like a failure. Every other outcome
// stays at zero.
TEST_F(MetricsEndpointTest, ScrapeCountsEachCheckOnceByKindAndOutcome) {
  ASSERT_NO_FATAL_FAILURE(wait_for_records());
  const std::map<std::string, double> samples = exposition_samples(scrape());

  const struct {
    std::string series;
    double value;
  } expected[] = {
      {R"(corvaned_checks_total{kind="page",outcome="ok"})", 1},
      // The 500 and the page whose negative pattern matched.
      {R"(corvaned_checks_total{kind="page",outcome="crit"})", 2},
      {R"(corvaned_checks_total{kind="page",outcome="ConnectionError"})", 1},
      {R"(corvaned_checks_total{kind="soap",outcome="crit"})", 1},
      // Eight attempts each for the refused page and the refused SOAP
      // values: seven resubmissions, then the reported final failure.
      {"corvaned_check_retries_total", 14},
      {"corvaned_check_final_failures_total", 2},
      // Only reported checks are timed, not the attempts before them.
      {R"(corvaned_check_duration_seconds_count{kind="page"})", 4},
      {R"(corvaned_check_duration_seconds_count{kind="soap"})", 1},
      {"corvaned_iterations_total", 1},
      // The three pages that answered; over plain HTTP, with no handshake.
      {R"(corvaned_page_phase_seconds_count{phase="first_byte"})", 3},
      {R"(corvaned_page_phase_seconds_count{phase="total"})", 3},
      {R"(corvaned_page_phase_seconds_count{phase="tls_handshake"})", 0},
      // One GET and one SET per reported check, none failed, and one GET
      // of each URL's owed change, as each is new to the daemon.
      {R"(corvaned_redis_commands_total{operation="get",result="ok"})", 10},
      {R"(corvaned_redis_commands_total{operation="set",result="ok"})", 5},
      {R"(corvaned_redis_commands_total{operation="get",result="error"})", 0},
      // The start-up sweep of owed changes: one round trip, nothing found.
      {R"(corvaned_redis_commands_total{operation="scan",result="ok"})", 1},
      {R"(corvaned_redis_commands_total{operation="del",result="ok"})", 0},
      {"corvaned_redis_connected", 1},
      {"corvaned_redis_reconnects_total", 0},
      // A final failure has no load time to report.
      {R"(corvaned_events_total{flag="perf",source="site"})", 3},
      {"corvaned_event_send_failures_total", 0},
      {"corvaned_event_connection_opens_total", 1},
      {"corvaned_workers", 2},
      {"corvaned_workers_busy", 0},
      {R"(corvaned_queue_depth{queue="work"})", 0},
      {R"(corvaned_queue_depth{queue="result"})", 0},
  };
  std::set<std::string> listed;
  for (const auto& e : expected) {
    listed.insert(e.series);
    const auto it = samples.find(e.series);
    if (it == samples.end()) {
      ADD_FAILURE() << "no sample " << e.series;
      continue;
    }
    EXPECT_EQ(it->second, e.value) << e.series;
  }
  for (const auto& [series, value] : samples) {
    if (!series.starts_with("corvaned_checks_total{")) continue;
    if (!listed.contains(series)) {
      EXPECT_EQ(value, 0) << series;
    }
  }
}

// promtool prints each problem it finds (a parse error, a counter without
// "_total", a histogram without "_bucket" or with its buckets out of order)
// and prints nothing for a clean text.
TEST_F(MetricsEndpointTest, PromtoolFindsNoProblemInTheScrape) {
  ASSERT_NO_FATAL_FAILURE(wait_for_records());
  const std::string text = scrape();
  ASSERT_FALSE(text.empty());
  RunOptions options;
  options.stdin_text = text;
  const RunResult r = run_process({"promtool", "check", "metrics"}, options);
  ASSERT_NE(r.status, 127) << "promtool is missing: run scripts/install-deps";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "") << "in:\n" << text;
}

// A Prometheus server scrapes the daemon and reads what the scrape says.
TEST_F(MetricsEndpointTest, PrometheusServerScrapesTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(wait_for_records());
  PrometheusServer prometheus({metrics_address()});
  EXPECT_EQ(prometheus.wait_for_value(
                R"(corvaned_checks_total{kind="page",outcome="ok"})", 1.0, 30s),
            1.0)
      << prometheus.err();
  // Scraped with the sample above: no wait.
  EXPECT_EQ(prometheus.query("corvaned_check_retries_total"),
            std::vector<double>{14.0});
  EXPECT_EQ(prometheus.query(R"(up{job="scraped"})"), std::vector<double>{1.0});
}

TEST_F(MetricsEndpointTest, HealthzIsOkOnceAnIterationHasStarted) {
  std::map<std::string, double> samples;
  ASSERT_TRUE(wait_until(
      [&] {
        // The endpoint may not serve yet.
        if (const httplib::Result res = get("/metrics");
            res && res->status == 200) {
          samples = exposition_samples(res->body);
        }
        return samples["corvaned_iterations_total"] >= 1;
      },
      30s))
      << daemon_->err();
  ASSERT_EQ(samples["corvaned_iterations_total"], 1) << daemon_->err();
  const httplib::Result res = get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok\n");
}

// The daemon's open descriptors, from /proc.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// A TCP connection to 127.0.0.1:`port`, begun without waiting: a server
// whose backlog is full must fail the test's checks, not hang the test in
// connect(). -1 when no socket could be had.
int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// 250 connections that send nothing and 250 that send a request head one
// byte at a time and never end it: a probe and a scrape must still be
// answered at once (a liveness probe gives up after 1 s), and the daemon
// must hold no more than its cap of descriptors for them.
TEST_F(MetricsEndpointTest, ProbesAreAnsweredWhileManyIdleAndSlowClientsHang) {
  ASSERT_NO_FATAL_FAILURE(wait_for_records());
  const std::size_t before = open_descriptors(daemon_->pid());
  constexpr int EACH = 250;
  std::vector<std::unique_ptr<UniqueFd>> idle;
  std::vector<std::unique_ptr<UniqueFd>> slow;
  for (int i = 0; i < EACH; ++i) {
    idle.push_back(std::make_unique<UniqueFd>(connect_loopback(metrics_port_)));
    slow.push_back(std::make_unique<UniqueFd>(connect_loopback(metrics_port_)));
    ASSERT_GE(idle.back()->get(), 0);
    ASSERT_GE(slow.back()->get(), 0);
  }
  std::size_t most_held = 0;
  const auto count_held = [&] {
    most_held = std::max(most_held, open_descriptors(daemon_->pid()));
  };
  {
    const std::jthread slowloris([&slow](std::stop_token stop) {
      constexpr std::string_view HEAD = "GET /metrics HTTP/1.1\r\nX-Slow: ";
      for (std::size_t at = 0; !stop.stop_requested(); ++at) {
        const char byte = at < HEAD.size() ? HEAD[at] : 'x';
        // A client cut off by the server, or not yet connected, only gets
        // an error here.
        for (const auto& fd : slow) send(fd->get(), &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms);
      }
    });
    std::this_thread::sleep_for(300ms);  // the flood reaches the server
    count_held();
    for (const char* path : {"/healthz", "/metrics", "/healthz"}) {
      const auto start = std::chrono::steady_clock::now();
      const httplib::Result res = get(path);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200) << path;
      // Measured: about 1 ms each. Behind the held connections a probe
      // waited seconds, or was never answered.
      EXPECT_LT(took, 3s) << path;
      RecordProperty(std::string("answer_us") + path,
                     std::to_string(took.count()));
      std::cout << path << " answered in " << took.count() << " us\n";
      count_held();
    }
  }
  // The connections already held, and the server's cap of new ones.
  std::cout << "descriptors: " << before << " before, at most " << most_held
            << " while held\n";
  EXPECT_LE(most_held, before + corvaned::MAX_METRICS_CONNECTIONS)
      << "before: " << before;
}

// Stands for the port that the test holds, in a table's --metrics value.
const char* const TAKEN = "<taken>";

struct BadMetricsCase {
  const char* name;
  std::string value;  // of --metrics
  std::string err;    // exactly, with TAKEN replaced
};

void PrintTo(const BadMetricsCase& c, std::ostream* os) { *os << c.name; }

class BadMetricsTest : public ::testing::TestWithParam<BadMetricsCase> {};

// An address that can't be read stops the daemon before it starts
// anything; one that can't be bound stops it before its first iteration,
// not silently without its endpoint. Both with status 1, which the units
// restart.
TEST_P(BadMetricsTest, DaemonEndsWithStatusOneNamingTheOption) {
  const BadMetricsCase& c = GetParam();
  HeldLoopbackPort taken(HeldLoopbackPort::Mode::kListen);
  const std::string port = std::to_string(taken.port());
  std::string value = c.value;
  std::string err = c.err;
  for (std::string* text : {&value, &err}) {
    if (const std::size_t at = text->find(TAKEN); at != std::string::npos) {
      text->replace(at, std::string(TAKEN).size(), port);
    }
  }
  DaemonWorkspace workspace;
  workspace.write_list(R"({"urls": []})");
  RunOptions options;
  options.cwd = workspace.path();
  options.timeout = 20s;
  const RunResult r = run_process(
      {CORVANED_PATH, "--infile", "list.json", "--redis", "127.0.0.1",
       "--trellumhost", "127.0.0.1", "--metrics", value},
      options);
  ASSERT_FALSE(r.timed_out) << "the daemon kept running";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadMetricsTest,
    ::testing::Values(
        BadMetricsCase{
            "NoPort", "127.0.0.1",
            "corvaned: --metrics: '127.0.0.1' has no port: use ADDR:PORT\n"},
        BadMetricsCase{"PortAboveRange", "127.0.0.1:99999",
                       "corvaned: --metrics: '127.0.0.1:99999': the port "
                       "must be a number from 1 to 65535\n"},
        BadMetricsCase{"PortNotANumber", "127.0.0.1:http",
                       "corvaned: --metrics: '127.0.0.1:http': the port "
                       "must be a number from 1 to 65535\n"},
        BadMetricsCase{
            "NoHost", ":9464",
            "corvaned: --metrics: ':9464' has no address before the port\n"},
        BadMetricsCase{"UnbracketedIpv6", "::1:9464",
                       "corvaned: --metrics: '::1:9464': an IPv6 address "
                       "goes in brackets, as [::1]:9464\n"},
        BadMetricsCase{"PortTaken", std::string("127.0.0.1:") + TAKEN,
                       std::string("corvaned: --metrics: cannot listen on "
                                   "127.0.0.1:") +
                           TAKEN + "\n"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvane_test
