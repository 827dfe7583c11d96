#include "corvaned/answer_body.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvaned
