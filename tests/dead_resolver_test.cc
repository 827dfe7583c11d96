// A page check whose site name goes to a name server that never answers:
// the lookup must end within --timeout, not the resolver's own time-outs,
// and the check must report a failed lookup, not a failed connect.
//
// The daemon runs in a mount namespace of its own in which a private
// resolv.conf is bound over /etc/resolv.conf, naming a loopback name
// server of the test's that takes queries and never answers; nothing
// outside the namespace sees that file. It takes unshare(1) with the right
// to make mount namespaces and to bind UDP port 53 (root, as the test
// script runs); without them the test is skipped, saying why.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

// A UDP socket on HOST:53 that takes every query and answers none: the
// kernel keeps the datagrams until its buffer is full and drops the rest,
// and, the port being bound, sends no "port unreachable" that would end a
// lookup early.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::string& host) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0) {
      error_ = "cannot bind " + host + ":53/udp: " + std::strerror(errno);
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Empty when it listens.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The seconds of a record's "elapsedtime", H:MM:SS with an optional
// fraction; -1 for a text of another form.
double elapsed_seconds(const std::string& text) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
    return -1;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

TEST(DeadResolverTest, LookupEndsWithinTheTimeoutAsANameResolutionError) {
  const RunResult probe =
      run_process({"unshare", "--mount", "true"}, RunOptions{});
  if (probe.status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here (unshare --mount: "
                 << probe.err << ")";
  }
  const DedicatedAddress server_address = dedicated_address(53);
  SilentNameServer name_server(server_address.host());
  if (!name_server.error().empty()) GTEST_SKIP() << name_server.error();

  RedisServer redis;
  auto listener = TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace(redis, listener->address());
  // By itself the resolver would wait 10 s per try and try twice.
  const std::string resolv_conf = workspace.dir().write(
      "resolv.conf", "nameserver " + server_address.host() +
                         "\noptions timeout:10 "
                         "attempts:2\n");
  // A dotted name, so that no search domain is tried first, under a
  // top-level domain reserved for examples.
  const std::string url = "http://lookup.corvane-test.example/page";
  workspace.write_list(check_list({url}));
  const std::vector<std::string> in_own_namespace = {
      "unshare", "--mount", "--", "sh", "-c",
      // unshare makes the namespace's mounts private: the bind stays in it.
      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv_conf};
  ChildProcess& daemon = workspace.start({"--delay", "300", "--timeout", "2"},
                                         std::nullopt, in_own_namespace);

  // Eight tries (the first and seven retries) of about 2 s each; the
  // resolver's own time-outs would take 160 s.
  std::optional<nlohmann::json> record;
  ASSERT_TRUE(wait_until(
      [&] { return (record = workspace.record(url)).has_value(); }, 60s))
      << daemon.err();
  EXPECT_EQ(record->at("rc"), "NameResolutionError");
  // The reported try alone: 2 s, measured as 2.0 s. The bound only fails
  // when the resolver's 10 s per try are waited for.
  const double seconds =
      elapsed_seconds(record->at("elapsedtime").get<std::string>());
  EXPECT_GT(seconds, 1.5) << record->dump();
  EXPECT_LT(seconds, 8.0) << record->dump();
}

}  // namespace
}  // namespace corvane_test
