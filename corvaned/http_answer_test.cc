// Answers as the HTTP client receives them, from a server that sends exact
// bytes: answers that are not HTTP, and how a body is held.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvaned/http_fetch.h"
#include "corvaned/page_check.h"
#include "tests/support/canned_server.h"

namespace corvaned {
namespace {

using corvane_test::CannedServer;
using namespace std::chrono_literals;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// How a page's body is framed on the wire.
enum class Framing { LENGTH, CLOSE, CHUNKED };

// `size` bytes of text that differ from place to place.
std::string page_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += fmt::format("line {}\n", i);
  }
  text.resize(size);
  return text;
}

// A server of `text` framed as `framing` says.
std::unique_ptr<CannedServer> serve(const std::string& text, Framing framing) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  auto body = std::make_shared<std::string>();
  switch (framing) {
    case Framing::LENGTH:
      head += fmt::format("Content-Length: {}\r\n", text.size());
      *body = text;
      break;
    case Framing::CLOSE:
      *body = text;
      break;
    case Framing::CHUNKED:
      head += "Transfer-Encoding: chunked\r\n";
      for (std::size_t at = 0; at < text.size(); at += 100 * KIB) {
        const std::string piece = text.substr(at, 100 * KIB);
        *body += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      *body += "0\r\n\r\n";
      break;
  }
  return std::make_unique<CannedServer>(head + "\r\n", std::move(body));
}

// Waits (at most 10 s) until `budget` has `count` requests waiting: the
// moment a transfer has reached its wait, which it can't signal.
void wait_for_waiters(const BodyBudget& budget, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (budget.waiting() != count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(budget.waiting(), count);
}

class HttpAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// ---------------------------------------------------------------------------
// Failure words by cause.

TEST_F(HttpAnswerTest, AnswerThatIsNotHttpIsAnInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  // Each case is a walk of one client; the word of each GET in turn.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, const char*>> gets;
  } cases[] = {
      {"NoStatusLine", {{garbage.url(), "InvalidResponse"}}},
      {"AnotherScheme", {{"ftp://127.0.0.1:1/", "UnsupportedProtocol"}}},
      // The second GET must not take the first one's connection for its own.
      {"AnotherSchemeAfterAConnection",
       {{garbage.url(), "InvalidResponse"},
        {"file:///etc/hostname", "UnsupportedProtocol"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(5);
    for (const auto& [url, kind] : c.gets) {
      try {
        client.get(url);
        ADD_FAILURE() << url << ": no failure";
      } catch (const FetchError& e) {
        EXPECT_EQ(e.kind, kind) << url << ": " << e.what();
      }
    }
  }
}

TEST_F(HttpAnswerTest, PageCheckOfANonHttpAnswerReportsInvalidResponse) {
  CannedServer garbage("garbage\r\n\r\n");
  const CheckResult result =
      url_load_times(garbage.url(), nullptr, nullptr, Settings{});
  EXPECT_EQ(result.rc, ReturnCode(std::string("InvalidResponse")));
}

// ---------------------------------------------------------------------------
// Body buffers and the budget.

// A body arrives in one buffer of its own size, with no room to spare that
// the budget would have to count: a body of known length is received into
// a buffer of that length, any other in blocks joined once complete.
TEST_F(HttpAnswerTest, BodyIsHeldInOneBufferOfItsSize) {
  const struct {
    const char* name;
    Framing framing;
    std::size_t size;
  } cases[] = {
      {"KnownLength", Framing::LENGTH, 100 * KIB + 3},
      {"KnownLengthLarge", Framing::LENGTH, 3 * MIB + 5},
      {"ClosedAtTheEnd", Framing::CLOSE, 3 * MIB + 5},
      {"Chunked", Framing::CHUNKED, 2 * MIB + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = page_text(c.size);
    const auto server = serve(text, c.framing);
    BodyBudget budget(64 * MIB, 64 * MIB);
    {
      HttpClient client(5, MAX_BODY_BYTES, &budget);
      const HttpAnswer answer = client.get(server->url());
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body == text);
      EXPECT_EQ(answer.body.capacity(), c.size);
      EXPECT_EQ(budget.bytes_in_use(), c.size);
    }
    EXPECT_EQ(budget.bytes_in_use(), 0u);
  }
}

TEST_F(HttpAnswerTest, BodyWaitsUntilTheBudgetHasRoom) {
  const std::string text = page_text(600 * KIB);
  const auto server = serve(text, Framing::LENGTH);
  BodyBudget budget(MIB, MIB);
  BodyHold other(&budget);
  other.resize(512 * KIB);

  std::optional<HttpAnswer> answer;
  std::thread fetch([&] {
    HttpClient client(5, MAX_BODY_BYTES, &budget);
    answer = client.get(server->url());
  });
  wait_for_waiters(budget, 1);
  EXPECT_FALSE(answer.has_value());
  other.resize(0);
  fetch.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->body == text);
  EXPECT_EQ(budget.bytes_in_use(), 600 * KIB);
}

TEST_F(HttpAnswerTest, BodyOverTheLimitFailsAndGivesItsShareBack) {
  const std::string text = page_text(2 * MIB);
  for (const Framing framing : {Framing::LENGTH, Framing::CLOSE}) {
    const auto server = serve(text, framing);
    BodyBudget budget(64 * MIB, 64 * MIB);
    HttpClient client(5, MIB, &budget);
    try {
      client.get(server->url());
      ADD_FAILURE() << "no failure";
    } catch (const FetchError& e) {
      EXPECT_EQ(e.kind, "ResponseTooLarge");
    }
    EXPECT_EQ(budget.bytes_in_use(), 0u);
  }
}

}  // namespace
}  // namespace corvaned
