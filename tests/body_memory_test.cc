// The daemon's memory while its workers check very large pages: the real
// binary, redis-server and trellum-listen, and pages just under the body
// limit served on loopback. The peak resident size (VmHWM) must stay within
// what the body budget allows, whatever the number of workers.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvaned/http_fetch.h"
#include "tests/support/canned_server.h"
#include "tests/support/daemon_workspace.h"
#include "tests/support/listener.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t PAGE_BYTES = 63 * MIB;
constexpr int PAGES = 8;
// What the daemon holds besides bodies and texts: code, libraries, worker
// stacks, the TLS and Redis clients, allocator slack. About 15 MiB at rest.
constexpr std::size_t OVERHEAD_BYTES = 64 * MIB;

// A page of ASCII markup that a positive pattern finds only at its very
// end, so that a check must receive, decode and search all of it.
std::shared_ptr<const std::string> large_page() {
  auto page = std::make_shared<std::string>();
  page->reserve(PAGE_BYTES);
  page->append("<html><body>\n");
  const std::string line(99, 'x');
  while (page->size() + 100 + 32 < PAGE_BYTES) page->append(line + "\n");
  page->append("<p>end of page</p></body></html>\n");
  page->append(PAGE_BYTES - page->size(), '\n');
  return page;
}

// The ways a page may declare its text, none of which widens ASCII: UTF-8,
// ISO-8859-1, nothing at all; and a body without Content-Length, which the
// client must grow as it arrives.
std::vector<std::string> page_heads() {
  const auto head = [](const char* content_type, bool with_length) {
    std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    h += fmt::format("Content-Type: {}\r\n", content_type);
    if (with_length) h += fmt::format("Content-Length: {}\r\n", PAGE_BYTES);
    return h + "\r\n";
  };
  return {head("text/html; charset=utf-8", true),
          head("text/html; charset=iso-8859-1", true), head("text/html", true),
          head("text/html; charset=utf-8", false)};
}

// The peak resident size of process `pid`, from /proc/PID/status.
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

struct MemoryCase {
  const char* name;
  int workers;
  std::size_t bound;  // the most VmHWM may reach
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class BodyMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(BodyMemoryTest, PeakResidentSizeStaysWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine swamp the "
                  "resident size";
#endif
  const MemoryCase& c = GetParam();
  RedisServer redis;
  const std::unique_ptr<TrellumListener> listener =
      TrellumListener::on_dedicated_address(5011);
  DaemonWorkspace workspace(redis, listener->address());

  const auto page = large_page();
  std::vector<std::unique_ptr<CannedServer>> servers;
  for (const std::string& head : page_heads()) {
    servers.push_back(std::make_unique<CannedServer>(head, page));
  }
  Json urls = Json::array();
  std::vector<std::string> checked;
  for (int i = 0; i < PAGES; ++i) {
    checked.push_back(
        servers[i % servers.size()]->url(fmt::format("/page{}", i)));
    urls.push_back({{"url", checked.back()},
                    {"tests",
                     {{"positive", {"end of page</p>"}},
                      {"negative", {"Internal Server Error"}}}}});
  }
  workspace.write_list(Json{{"urls", urls}}.dump());

  ChildProcess& daemon =
      workspace.start({"--threads", std::to_string(c.workers), "--delay",
                       "3600", "--timeout", "60"});

  // Each record is stored once its page was received, decoded and searched.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  for (const std::string& url : checked) {
    std::optional<Json> record;
    const bool stored = wait_until(
        [&] {
          return (record = workspace.record(url)).has_value() ||
                 daemon.wait(0ms).has_value();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    ASSERT_EQ(daemon.wait(0ms), std::nullopt) << daemon.err();
    ASSERT_TRUE(stored && record.has_value()) << "no record for " << url;
    EXPECT_EQ(record->at("rc"), "200") << url;
    EXPECT_EQ(record->at("positive"), "P") << url;
    EXPECT_EQ(record->at("negative"), "P") << url;
  }
  const std::size_t peak = peak_resident_bytes(daemon.pid());
  RecordProperty("peak_resident_mib", static_cast<int>(peak / MIB));
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, c.bound) << "peak resident " << peak / MIB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(
    Workers, BodyMemoryTest,
    ::testing::Values(
        // One check at a time: its body is held once, being its own text,
        // and one block more while a body of unknown length is joined. Half
        // the body limit on top catches a second copy of a page.
        MemoryCase{"OneWorker", 1,
                   corvaned::MAX_BODY_BYTES + corvaned::MAX_BODY_BYTES / 2 +
                       OVERHEAD_BYTES},
        // Eight at once: the budget bounds what all bodies hold together,
        // buffers being joined included, and no text is held beside its
        // body.
        MemoryCase{"EightWorkers", 8,
                   corvaned::ANSWER_BODIES_BUDGET_BYTES + OVERHEAD_BYTES}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvane_test
