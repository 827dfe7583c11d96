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
// A page in a single-byte charset whose text is twice its size: as large
// as such a page may be while its text, with what is left of the body while
// the text is made, stays within one share of the budget (129 MiB).
constexpr std::size_t WIDE_PAGE_BYTES = 60 * MIB;
constexpr int PAGES = 8;
// What the daemon holds besides bodies and texts: code, libraries, worker
// stacks, the TLS and Redis clients, allocator slack. About 15 MiB at rest.
constexpr std::size_t OVERHEAD_BYTES = 64 * MIB;

// A page of `size` bytes: lines of `fill` that a positive pattern passes
// over to find its end, so that a check must receive, decode and search all
// of it.
std::shared_ptr<const std::string> large_page(std::size_t size, char fill) {
  auto page = std::make_shared<std::string>();
  page->reserve(size);
  page->append("<html><body>\n");
  const std::string line(99, fill);
  while (page->size() + 100 + 32 < size) page->append(line + "\n");
  page->append("<p>end of page</p></body></html>\n");
  page->append(size - page->size(), '\n');
  return page;
}

std::string page_head(const char* content_type, std::size_t length) {
  std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  h += fmt::format("Content-Type: {}\r\n", content_type);
  if (length != 0) h += fmt::format("Content-Length: {}\r\n", length);
  return h + "\r\n";
}

// The ways a page of ASCII may declare its text, none of which widens it:
// UTF-8, ISO-8859-1, nothing at all; and a body without Content-Length,
// which the client must grow as it arrives.
std::vector<std::string> ascii_heads() {
  return {page_head("text/html; charset=utf-8", PAGE_BYTES),
          page_head("text/html; charset=iso-8859-1", PAGE_BYTES),
          page_head("text/html", PAGE_BYTES),
          page_head("text/html; charset=utf-8", 0)};
}

// The ways a page of 0xE9 bytes (é in both) is read as twice its size:
// windows-1252 by its label (ISO-8859-1), by its name without
// Content-Length, and guessed for a body that is no UTF-8; ISO-8859-2
// through iconv.
std::vector<std::string> wide_heads() {
  return {page_head("text/html; charset=iso-8859-1", WIDE_PAGE_BYTES),
          page_head("text/html; charset=iso-8859-2", WIDE_PAGE_BYTES),
          page_head("text/html; charset=windows-1252", 0),
          page_head("text/html", WIDE_PAGE_BYTES)};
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
  bool wide;          // pages of wide_heads(), else of ascii_heads()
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

  const auto page = c.wide ? large_page(WIDE_PAGE_BYTES, '\xe9')
                           : large_page(PAGE_BYTES, 'x');
  std::vector<std::unique_ptr<CannedServer>> servers;
  for (const std::string& head : c.wide ? wide_heads() : ascii_heads()) {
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
        MemoryCase{"OneWorker", 1, false,
                   corvaned::MAX_BODY_BYTES + corvaned::MAX_BODY_BYTES / 2 +
                       OVERHEAD_BYTES},
        // Eight at once: the budget bounds what all bodies hold together,
        // buffers being joined included, and no text is held beside its
        // body.
        MemoryCase{"EightWorkers", 8, false,
                   corvaned::ANSWER_BODIES_BUDGET_BYTES + OVERHEAD_BYTES},
        // A text twice its body's size: the body is given back as the text
        // grows, so a check holds about its text, not the text and the body
        // (which took 195 MiB here). A quarter of the body on top catches
        // that, with 15 MiB at rest and a little slack.
        MemoryCase{"OneWorkerWideText", 1, true,
                   2 * WIDE_PAGE_BYTES + WIDE_PAGE_BYTES / 4 + 20 * MIB},
        // Eight wide texts at once: the budget counts the texts, so the
        // checks wait for each other as bodies do (without it, eight
        // bodies and their texts took 1.4 GiB).
        MemoryCase{"EightWorkersWideText", 8, true,
                   corvaned::ANSWER_BODIES_BUDGET_BYTES + OVERHEAD_BYTES}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvane_test
