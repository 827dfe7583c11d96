#include "corvaned/answer_body.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvaned/body_budget.h"
#include "corvaned/http_fetch.h"
#include "tests/support/canned_server.h"

namespace corvaned {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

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

// One body, `size` bytes handed over in pieces of at most `piece` bytes as
// the HTTP client hands them over, its length announced as `announced`; what
// the body held after each piece and at the end.
struct Case {
  const char* name;
  std::size_t size;
  std::size_t announced;
  std::size_t piece;
  // What the buffers took just before finish(), and the first buffer's
  // capacity then.
  std::size_t buffers_before_finish;
  std::size_t first_buffer_before_finish;
  // Whether the first buffer stayed where its first byte went.
  bool first_buffer_never_moved;
};

TEST(AnswerBodyTest, BuffersFollowTheAnnouncedLengthAndTheLimits) {
  const std::size_t piece = AnswerBody::MIN_BUFFER_BYTES;
  const Case cases[] = {
      // A known length gets one buffer of that length at once.
      {"KnownLengthFitsOneBuffer", 3 * MIB + 5, 3 * MIB + 5, piece, 3 * MIB + 5,
       3 * MIB + 5, true},
      // An unknown length doubles up to the limit, then goes to blocks.
      {"UnknownLengthGrowsThenGoesToBlocks", 3 * MIB + 5, 0, piece,
       AnswerBody::FIRST_BUFFER_LIMIT + 3 * AnswerBody::BLOCK_BYTES,
       AnswerBody::FIRST_BUFFER_LIMIT, false},
      {"SmallUnknownLengthStaysInTheFirstBuffer", 20 * KIB, 0, piece, 32 * KIB,
       32 * KIB, false},
      // A length announced before decoding, shorter than the body: the first
      // buffer is the announced length's, or the limit's if larger.
      {"AnnouncedShorterThanTheDecodedBody", 2 * MIB, 100, piece,
       AnswerBody::FIRST_BUFFER_LIMIT + AnswerBody::BLOCK_BYTES,
       AnswerBody::FIRST_BUFFER_LIMIT, false},
      {"LargeAnnouncedShorterThanTheDecodedBody", 3 * MIB, 2 * MIB, piece,
       2 * MIB + AnswerBody::BLOCK_BYTES, 2 * MIB, true},
      // One piece larger than the first buffer may grow spreads over blocks.
      {"PieceLargerThanABlock", 3 * MIB, 0, 3 * MIB,
       AnswerBody::FIRST_BUFFER_LIMIT + 2 * AnswerBody::BLOCK_BYTES,
       AnswerBody::FIRST_BUFFER_LIMIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = page_text(c.size);
    BodyBudget budget(64 * MIB, 64 * MIB);
    {
      AnswerBody body(MAX_BODY_BYTES, &budget);
      body.begin(c.announced);
      const char* first_buffer = nullptr;
      bool moved = false;
      for (std::size_t at = 0; at < text.size(); at += c.piece) {
        ASSERT_TRUE(body.append(std::string_view(text).substr(at, c.piece)));
        if (first_buffer == nullptr) first_buffer = body.bytes().data();
        moved = moved || body.bytes().data() != first_buffer;
        // The share counts every buffer, and nothing else.
        ASSERT_EQ(budget.bytes_in_use(), body.buffer_bytes());
      }
      EXPECT_EQ(body.received(), c.size);
      EXPECT_EQ(body.buffer_bytes(), c.buffers_before_finish);
      EXPECT_EQ(body.bytes().capacity(), c.first_buffer_before_finish);
      EXPECT_EQ(!moved, c.first_buffer_never_moved);

      body.finish();
      EXPECT_TRUE(body.bytes() == text);
      // Joined blocks make one string of the body's size.
      if (c.buffers_before_finish > c.first_buffer_before_finish) {
        EXPECT_EQ(body.bytes().capacity(), c.size);
      }
      EXPECT_EQ(body.buffer_bytes(), body.bytes().capacity());
      EXPECT_EQ(budget.bytes_in_use(), body.buffer_bytes());
    }
    EXPECT_EQ(budget.bytes_in_use(), 0u);
  }
}

TEST(AnswerBodyTest, BodyPastItsLimitIsRefusedWhole) {
  const struct {
    const char* name;
    std::size_t announced;
    std::size_t first_buffer;
  } cases[] = {
      {"UnknownLength", 0, 16 * KIB},
      // A length beyond the limit gets a first buffer of the limit, no more.
      {"AnnouncedBeyondTheLimit", 10 * MIB, 2 * MIB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(64 * MIB, 64 * MIB);
    AnswerBody body(2 * MIB, &budget);
    body.begin(c.announced);
    ASSERT_TRUE(body.append(page_text(100)));
    EXPECT_EQ(body.bytes().capacity(), c.first_buffer);
    ASSERT_TRUE(body.append(page_text(2 * MIB - 200)));
    EXPECT_FALSE(body.append(page_text(101)));
    EXPECT_EQ(body.received(), 2 * MIB - 100);
    EXPECT_TRUE(body.append(page_text(100)));
    EXPECT_EQ(body.received(), 2 * MIB);
  }
}

TEST(AnswerBodyTest, TakenBodyKeepsItsShareUntilDropped) {
  BodyBudget budget(64 * MIB, 64 * MIB);
  const std::string text = page_text(3 * MIB);
  std::string taken;
  {
    BodyHold hold;
    {
      AnswerBody body(MAX_BODY_BYTES, &budget);
      body.begin(0);
      ASSERT_TRUE(body.append(text));
      body.finish();
      taken = body.take_bytes();
      hold = body.take_hold();
    }
    EXPECT_TRUE(taken == text);
    EXPECT_EQ(budget.bytes_in_use(), 3 * MIB);
  }
  EXPECT_EQ(budget.bytes_in_use(), 0u);
}

TEST(AnswerBodyTest, EmptyBodyHoldsNothing) {
  BodyBudget budget(MIB, MIB);
  AnswerBody body(MAX_BODY_BYTES, &budget);
  body.begin(0);
  body.finish();
  EXPECT_EQ(body.bytes(), "");
  EXPECT_EQ(body.buffer_bytes(), 0u);
  EXPECT_EQ(budget.bytes_in_use(), 0u);
}

// ---------------------------------------------------------------------------
// Through the client: bodies of real answers, served by a server that sends
// exact bytes, and the budget they are paid from.

using corvane_test::CannedServer;
using namespace std::chrono_literals;

// How a page's body is framed on the wire.
enum class Framing { LENGTH, CLOSE, CHUNKED };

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

class AnswerBodyThroughClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
};

// A body arrives in one buffer of its own size, with no room to spare that
// the budget would have to count: a body of known length is received into
// a buffer of that length, any other in blocks joined once complete.
TEST_F(AnswerBodyThroughClientTest, BodyIsHeldInOneBufferOfItsSize) {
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

TEST_F(AnswerBodyThroughClientTest, BodyWaitsUntilTheBudgetHasRoom) {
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

TEST_F(AnswerBodyThroughClientTest, BodyOverTheLimitFailsAndGivesItsShareBack) {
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
