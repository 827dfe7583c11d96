// Where the daemon's page checks go: direct whatever proxy variables its
// environment holds, through the proxy of --proxy, and direct again for the
// hosts of --no-proxy. The real daemon, a real redis-server and
// trellum-listen, and a stand-in proxy that answers every request with 203,
// a status no site here gives, so the stored rc tells which way the check
// went.
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/canned_server.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The answer of the stand-in proxy, for whatever it is asked.
const char* const PROXY_ANSWER =
    "HTTP/1.1 203 Non-Authoritative Information\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
const char* const SITE_ANSWER =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";

// What the site is: dead (its port refuses) or up (answers 200).
enum class Site { kDead, kUp };

struct ProxyCase {
  const char* name;
  // "NAME=VALUE" for the daemon's environment; PROXY and DEAD in a value
  // stand for the stand-in proxy's URL and a port that refuses.
  std::vector<std::string> environment;
  // Options after the usual ones, with the same stand-ins.
  std::vector<std::string> options;
  Site site;
  const char* stored_rc;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  std::string substitute(std::string text) const {
    for (const auto& [stand_in, value] :
         {std::pair<std::string, std::string>{"PROXY", proxy_.url("")},
          {"DEAD", "http://127.0.0.1:" + std::to_string(dead_.port())}}) {
      for (std::size_t at = text.find(stand_in); at != std::string::npos;
           at = text.find(stand_in, at + value.size())) {
        text.replace(at, stand_in.size(), value);
      }
    }
    return text;
  }

  CannedServer proxy_{PROXY_ANSWER};
  CannedServer site_{std::string(SITE_ANSWER) + "ok"};
  HeldLoopbackPort dead_{HeldLoopbackPort::Mode::kRefuse};
  RedisServer redis_;
  std::unique_ptr<TrellumListener> listener_ =
      TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace_{redis_, listener_->address()};
};

TEST_P(ProxyTest, StoredAnswerComesTheWayTheOptionsSay) {
  const ProxyCase& c = GetParam();
  const std::string url =
      c.site == Site::kUp ? site_.url("/page") : substitute("DEAD/page");
  workspace_.write_list(check_list({url}));
  std::vector<std::string> launcher;
  if (!c.environment.empty()) {
    launcher.push_back("env");
    for (const std::string& variable : c.environment) {
      launcher.push_back(substitute(variable));
    }
  }
  std::vector<std::string> args = {"--delay", "5", "--timeout", "5"};
  for (const std::string& option : c.options) {
    args.push_back(substitute(option));
  }
  ChildProcess& daemon = workspace_.start(args, std::nullopt, launcher);

  std::string rc;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto record = workspace_.record(url);
        rc = record ? record->at("rc").get<std::string>() : "";
        return !rc.empty();
      },
      30s))
      << daemon.err();
  EXPECT_EQ(rc, c.stored_rc);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyTest,
    ::testing::Values(
        // A proxy that answers for a dead site would make it look up.
        ProxyCase{"EnvironmentProxyVariablesAreIgnored",
                  {"http_proxy=PROXY", "HTTPS_PROXY=PROXY", "all_proxy=PROXY",
                   "ALL_PROXY=PROXY"},
                  {},
                  Site::kDead,
                  "ConnectionError"},
        // A dead proxy would make every site look down.
        ProxyCase{"DeadEnvironmentProxyIsIgnored",
                  {"http_proxy=DEAD", "all_proxy=DEAD"},
                  {},
                  Site::kUp,
                  "200"},
        ProxyCase{"ProxyOptionSendsChecksThroughTheProxy",
                  {},
                  {"--proxy", "PROXY"},
                  Site::kDead,
                  "203"},
        ProxyCase{"ProxyOptionWinsOverEnvironment",
                  {"http_proxy=DEAD", "no_proxy=127.0.0.1"},
                  {"--proxy", "PROXY"},
                  Site::kDead,
                  "203"},
        ProxyCase{"NoProxyHostsAreReachedDirect",
                  {},
                  {"--proxy", "PROXY", "--no-proxy", "example.org,127.0.0.1"},
                  Site::kDead,
                  "ConnectionError"},
        ProxyCase{"NoProxyListWithoutTheSiteStillUsesTheProxy",
                  {},
                  {"--proxy", "PROXY", "--no-proxy", "example.org"},
                  Site::kDead,
                  "203"}),
    [](const ::testing::TestParamInfo<ProxyCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The proxy's password shows nowhere: the start-up line names the proxy
// with the password masked.
TEST(ProxyPasswordTest, StartUpLineMasksThePassword) {
  CannedServer proxy(PROXY_ANSWER);
  RedisServer redis;
  auto listener = TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace(redis, listener->address());
  HeldLoopbackPort dead(HeldLoopbackPort::Mode::kRefuse);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(dead.port()) + "/page";
  workspace.write_list(check_list({url}));
  const std::string with_password =
      "http://checker:s3cret-Pw@127.0.0.1:" + std::to_string(proxy.port());
  ChildProcess& daemon = workspace.start(
      {"--delay", "5", "--proxy", with_password, "--no-proxy", "example.org"});

  ASSERT_TRUE(
      wait_until([&] { return workspace.record(url).has_value(); }, 30s))
      << daemon.err();
  EXPECT_EQ(workspace.record(url)->at("rc"), "203");

  // Everything the daemon wrote, up to the end of its orderly stop.
  daemon.signal(SIGTERM);
  std::vector<std::string> lines;
  while (const auto line = daemon.read_line(30s)) {
    lines.push_back(*line);
    if (line->starts_with("INFO Stopped on SIGTERM")) break;
  }
  ASSERT_FALSE(lines.empty()) << daemon.err();
  EXPECT_EQ(lines.front(),
            "INFO Page checks and SOAP requests go through the proxy "
            "http://checker:***@127.0.0.1:" +
                std::to_string(proxy.port()) + ", except to example.org");
  EXPECT_THAT(lines.back(), HasSubstr("INFO Stopped on SIGTERM"));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret"))) << line;
  }
  EXPECT_THAT(daemon.err(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace corvane_test
