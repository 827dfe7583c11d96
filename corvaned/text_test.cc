/*
 * Checks the text helpers with tables of byte strings and their expected results: decoding and
 * repairing UTF-8, comparing and trimming ASCII, and escaping control bytes for logs. The UTF-8
 * part first pins down what counts as one sequence, through decode_utf8_at, and then what
 * repair_utf8 and is_valid_utf8 make of whole texts, so the two tables share many byte patterns.
 * Those tables drive parameterized tests, one test per row; the ASCII and log tables are looped
 * over inside a single test. The tests share no mutable state and can run in any order.
 */
#include "corvaned/text.h"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

// U+FFFD in UTF-8, three bytes long; expected texts grow by three bytes for each bad byte
// replaced.
constexpr std::string_view FFFD = "\xef\xbf\xbd";

// ---------------------------------------------------------------------------
// UTF-8

struct DecodeCase {
  // The suite's lambda makes this the test's name, so it must be unique within the suite and hold
  // no spaces or punctuation.
  const char* name;
  // A std::string, so that a row can hold a NUL byte, as Nul does.
  std::string text;
  // A byte offset, not a character count: in "caf\xc3\xa9" the last character starts at 3, and in
  // MiddleOfASequence offset 1 lands on a continuation byte.
  std::size_t at;
  std::optional<char32_t> code_point;  // nullopt: no sequence starts there
  // Not compared when code_point is nullopt; those rows put 0.
  std::size_t length;
};
// googletest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeUtf8Test : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, GivesTheCodePointOrNothing) {
  const DecodeCase& c = GetParam();
  const std::optional<Utf8Char> got = decode_utf8_at(c.text, c.at);
  if (!c.code_point) {
    // The streamed message is evaluated on failure alone, when got does hold a value, so
    // dereferencing it here is sound.
    EXPECT_FALSE(got) << "decoded U+" << std::hex
                      << static_cast<unsigned>(got->code_point);
    return;
  }
  // Leaves the test when got is empty, so the lines below never dereference an empty optional.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code_point, *c.code_point);
  EXPECT_EQ(got->length, c.length);
}

// The rows sit on both sides of each limit. ED 9F BF is U+D7FF and decodes, while the next
// pattern, ED A0 80, would be the surrogate U+D800 and is refused. Likewise F4 8F BF BF is
// U+10FFFF and F4 90 80 80 lies just above it. C1 BF would spell U+007F, which fits in one byte,
// so it is overlong.
INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8Test,
    ::testing::Values(
        DecodeCase{"Ascii", "a", 0, U'a', 1},
        DecodeCase{"Nul", std::string(1, '\0'), 0, U'\0', 1},
        DecodeCase{"TwoBytesSmallest", "\xc2\x80", 0, 0x80, 2},
        DecodeCase{"TwoBytes", "caf\xc3\xa9", 3, 0xe9, 2},
        DecodeCase{"ThreeBytesSmallest", "\xe0\xa0\x80", 0, 0x800, 3},
        DecodeCase{"ThreeBytesBeforeSurrogates", "\xed\x9f\xbf", 0, 0xd7ff, 3},
        DecodeCase{"ThreeBytesAfterSurrogates", "\xee\x80\x80", 0, 0xe000, 3},
        DecodeCase{"ThreeBytesLargest", "\xef\xbf\xbf", 0, 0xffff, 3},
        DecodeCase{"FourBytesSmallest", "\xf0\x90\x80\x80", 0, 0x10000, 4},
        DecodeCase{"FourBytesLargest", "\xf4\x8f\xbf\xbf", 0, 0x10ffff, 4},
        DecodeCase{"StrayContinuation", "\x80", 0, std::nullopt, 0},
        DecodeCase{"MiddleOfASequence", "\xc3\xa9", 1, std::nullopt, 0},
        DecodeCase{"ByteC0", "\xc0\x80", 0, std::nullopt, 0},
        DecodeCase{"ByteF5", "\xf5\x80\x80\x80", 0, std::nullopt, 0},
        DecodeCase{"ByteFF", "\xff", 0, std::nullopt, 0},
        DecodeCase{"CutAtEnd", "\xe2\x82", 0, std::nullopt, 0},
        DecodeCase{"CutByAscii",
                   "\xe2\x82"
                   "A",
                   0, std::nullopt, 0},
        DecodeCase{"CutByNewLead", "\xf0\x9f\xc3\xa9", 0, std::nullopt, 0},
        DecodeCase{"OverlongTwoBytes", "\xc1\xbf", 0, std::nullopt, 0},
        DecodeCase{"OverlongThreeBytes", "\xe0\x9f\xbf", 0, std::nullopt, 0},
        DecodeCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf", 0, std::nullopt, 0},
        DecodeCase{"SurrogateLow", "\xed\xa0\x80", 0, std::nullopt, 0},
        DecodeCase{"SurrogateHigh", "\xed\xbf\xbf", 0, std::nullopt, 0},
        DecodeCase{"AboveUnicode", "\xf4\x90\x80\x80", 0, std::nullopt, 0}),
    [](const auto& p) { return std::string(p.param.name); });

struct RepairCase {
  const char* name;
  std::string text;
  std::string repaired;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

std::string fffd(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += FFFD;
  return out;
}

class RepairUtf8Test : public ::testing::TestWithParam<RepairCase> {};

// The one repair rule: each byte where no sequence starts is one U+FFFD.
TEST_P(RepairUtf8Test, ReplacesEachBadByteWithOneReplacementCharacter) {
  const RepairCase& c = GetParam();
  const std::string repaired = repair_utf8(c.text);
  EXPECT_EQ(repaired, c.repaired);
  EXPECT_TRUE(is_valid_utf8(repaired));
  // Ties the two functions together: a text is valid exactly when its row expects repair to leave
  // it alone. A U+FFFD already in the input is valid and stays.
  EXPECT_EQ(is_valid_utf8(c.text), c.text == c.repaired);
}

// A cut sequence must not swallow what follows it: in F0 9F 98 C3 A9 the first three bytes give
// one U+FFFD each, and C3 A9 survives as a character.
INSTANTIATE_TEST_SUITE_P(
    Texts, RepairUtf8Test,
    ::testing::Values(RepairCase{"Empty", "", ""},
                      RepairCase{"ValidIsKept", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                      RepairCase{"KeptFffd", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
                      RepairCase{"BadLeadByte",
                                 "a\xff"
                                 "b",
                                 "a" + fffd(1) + "b"},
                      RepairCase{"StrayContinuations", "\x80\x80", fffd(2)},
                      RepairCase{"CutAtEnd", "ab\xe2\x82", "ab" + fffd(2)},
                      RepairCase{"CutFollowedByAscii",
                                 "\xe2\x82"
                                 "A",
                                 fffd(2) + "A"},
                      RepairCase{"CutFollowedByValidSequence",
                                 "\xf0\x9f\x98\xc3\xa9", fffd(3) + "\xc3\xa9"},
                      RepairCase{"Overlong", "\xc0\xaf", fffd(2)},
                      RepairCase{"OverlongThreeBytes", "\xe0\x80\xaf", fffd(3)},
                      RepairCase{"Surrogate", "\xed\xa0\x80", fffd(3)},
                      RepairCase{"AboveUnicode", "\xf4\x90\x80\x80", fffd(4)},
                      RepairCase{"FiveByteForm", "\xf8\x88\x80\x80\x80",
                                 fffd(5)}),
    [](const auto& p) { return std::string(p.param.name); });

// Every offset of a bad or good sequence relative to the eight-byte steps.
TEST(Utf8Test, AgreesAtEveryOffsetOfAnAsciiRun) {
  // Runs of 0 to 17 bytes go past two full steps. With 7, E2 is the last byte of the first step
  // and 82 the first of the next; the tail of 9 leaves a whole step of ASCII after the sequence.
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string pad(before, 'x');
    const std::string tail(9, 'y');
    EXPECT_TRUE(is_valid_utf8(pad + "\xe2\x82\xac" + tail)) << before;
    EXPECT_FALSE(is_valid_utf8(pad + "\xe2\x82" + tail)) << before;
    EXPECT_EQ(repair_utf8(pad + "\xe2\x82" + tail), pad + fffd(2) + tail)
        << before;
  }
}

// ---------------------------------------------------------------------------
// ASCII

TEST(AsciiTest, CaseIsIgnoredForAsciiLettersOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"CHARSET", "charset", true},
      {"", "", true},
      {"charset", "charse", false},
      {"@", "`", false},  // 0x40 and 0x60: one bit apart, not letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é stay apart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(starts_with_ignoring_case("HTTPS://x", "https://"));
  EXPECT_TRUE(starts_with_ignoring_case("http", "http"));
  // A text shorter than the prefix is no match, even though all its bytes agree.
  EXPECT_FALSE(starts_with_ignoring_case("htt", "http"));
  EXPECT_EQ(to_lower_ascii("ISO-8859-1 \xc3\x89"), "iso-8859-1 \xc3\x89");
}

TEST(TrimTest, TakesOnlyTheGivenSpaceFromBothEnds) {
  const struct {
    const char* text;
    // The set of bytes to strip. The rows show that C_LOCALE_SPACE holds \v and \f and
    // BLANKS_AND_LINE_ENDS does not.
    std::string_view space;
    const char* trimmed;
  } cases[] = {
      {" \t a b \r\n", BLANKS_AND_LINE_ENDS, "a b"},
      {"\va\f", BLANKS_AND_LINE_ENDS, "\va\f"},
      {"\v a \f", C_LOCALE_SPACE, "a"},
      {" \t\r\n", BLANKS_AND_LINE_ENDS, ""},
      {"", C_LOCALE_SPACE, ""},
      {"\xc2\xa0x", C_LOCALE_SPACE, "\xc2\xa0x"},  // no-break space stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.space), c.trimmed) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Log lines

TEST(LogSafeTest, WritesControlBytesAsHexAndKeepsTheRest) {
  const struct {
    // A std::string for the row with a NUL inside; the expected side can be a C string, since that
    // NUL comes out as the four characters \x00.
    std::string text;
    const char* logged;
  } cases[] = {
      {"corvane:lastcheck:http://a.test/x y",
       "corvane:lastcheck:http://a.test/x y"},
      {"k\r\nFLUSHALL\r\n", "k\\x0d\\x0aFLUSHALL\\x0d\\x0a"},
      {"a\tb", "a\\x09b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    // Bytes from 0x80 up pass through even when they are not valid UTF-8, as the lone \xff shows:
    // escaping does not repair.
    EXPECT_EQ(log_safe(c.text), c.logged) << c.logged;
  }
}

}  // namespace
}  // namespace corvaned
