/*
 * Checks an event from construction to packet: that texts are cut by characters when the event is
 * built, that serialize() then cuts them by bytes to fit fixed fields, and which values make
 * serialize() throw. Expected offsets and widths are written as plain numbers and packets are
 * decoded by local helpers, so a layout change in the serializer shows up as a failure here. Two
 * table-driven suites cover text cuts and rejected events. The remaining tests pin the exact
 * bytes, the clock, the default event and the limits on either side of the rejections.
 */
#include "trellum/event.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trellum {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The explicit width keeps zero bytes in the result, so a comparison covers a field's fill as well
// as its text.
std::string field(const Packet& p, std::size_t offset, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(p.data() + offset), width);
}

// `text` filled up with zero bytes to `width`.
std::string padded(const std::string& text, std::size_t width) {
  // `text` must not be longer than `width`: the subtraction is unsigned and would wrap to a huge
  // count, which makes std::string throw.
  return text + std::string(width - text.size(), '\0');
}

// Names parameterised cases after their table row.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

// Big-endian: each step moves the value up one byte and adds the next. `width` may be at most 8,
// or the leading bytes are shifted out.
std::uint64_t read_be(const Packet& p, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[offset + k];
  return v;
}

TEST(TrellumEventTest, PacketLayoutIsByteExact) {
  const TrellumEvent event({.flags = 1,
                            .rc = 2,
                            .hostname = "websites",
                            .object = "AVERAGE_RESPONSE",
                            .data = "abc"},
                           1700000000);
  // Starts all zero, so the comparison also proves that the fill after each text and the last four
  // bytes are zero.
  std::vector<std::uint8_t> expected(TRELLUM_EVENT_PACKET_SIZE, 0);
  // 1700000000 is 0x6553F100, so the upper half of the 8-byte timestamp is zero.
  const std::uint8_t head[] = {0x00, 0x00, 0x00, 0x01,   // flags
                               0x00, 0x00, 0x00, 0x02,   // rc
                               0x00, 0x00, 0x00, 0x00,   // timestamp
                               0x65, 0x53, 0xF1, 0x00,   //
                               0x00, 0x00, 0x00, 0x03};  // datalen
  std::copy(std::begin(head), std::end(head), expected.begin());
  const std::string host = "websites", object = "AVERAGE_RESPONSE";
  std::copy(host.begin(), host.end(), expected.begin() + 20);
  std::copy(object.begin(), object.end(), expected.begin() + 84);
  expected[148] = 0x61;
  expected[149] = 0x62;
  expected[150] = 0x63;

  const Packet packet = event.serialize();
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), expected);
}

TEST(TrellumEventTest, TimestampIsTakenOnceAtConstruction) {
  using std::chrono::system_clock;
  const auto seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(
               system_clock::now().time_since_epoch())
        .count();
  };
  // The constructor's clock reading lies between these two. In whole seconds all three are often
  // equal, hence the inclusive comparisons below.
  const std::int64_t before = seconds();
  const TrellumEvent event({.data = "x"});
  const std::int64_t after = seconds();
  EXPECT_GE(event.timestamp(), before);
  EXPECT_LE(event.timestamp(), after);

  const Packet first = event.serialize();
  EXPECT_EQ(read_be(first, 8, 8),
            static_cast<std::uint64_t>(event.timestamp()));
  // A second call gives the same bytes because serialize() reads the stored timestamp, not the
  // clock.
  EXPECT_EQ(event.serialize(), first);
}

TEST(TrellumEventTest, DefaultEventCarriesLocalHostName) {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer leaves the final zero in place, so `name` is terminated
  // even if the host name fills the rest.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const TrellumEvent event;
  EXPECT_EQ(event.flags(), 0);
  EXPECT_EQ(event.rc(), 0);
  EXPECT_EQ(event.datalen(), 0u);
  EXPECT_EQ(event.hostname(), name);
  EXPECT_EQ(event.objectname(), "");
  EXPECT_EQ(event.data(), "");

  const Packet p = event.serialize();
  EXPECT_EQ(read_be(p, 0, 4), 0u);
  EXPECT_EQ(read_be(p, 4, 4), 0u);
  EXPECT_EQ(read_be(p, 16, 4), 0u);
  EXPECT_EQ(field(p, 20, 64), padded(name, 64));
  // The object field, the data field and the last four bytes together: 324 bytes, all zero.
  EXPECT_EQ(field(p, 84, 408 - 84), std::string(408 - 84, '\0'));
}

// A text given to one of the three fields, what construction keeps of it,
// and what the packet's field holds.
struct CutCase {
  // Becomes part of the test's name through case_name, so it must be unique in its table and made
  // of characters that googletest accepts there.
  const char* name;
  enum Field { HOST, OBJECT, DATA } field;
  std::string given;
  std::string kept;          // text after the cut by characters
  std::uint32_t datalen;     // for DATA only
  std::string packet_field;  // the field's bytes, before zero fill
};

void PrintTo(const CutCase& row, std::ostream* os) { *os << row.name; }

class CutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutTest, CutsByCharactersThenByBytes) {
  const CutCase& c = GetParam();
  // A fixed host name keeps the object and data rows independent of the machine; the host rows
  // overwrite it.
  TrellumEvent::Fields fields{.hostname = "h"};
  std::size_t offset = 0, width = 0;
  switch (c.field) {
    case CutCase::HOST:
      fields.hostname = c.given;
      offset = 20, width = 64;
      break;
    case CutCase::OBJECT:
      fields.object = c.given;
      offset = 84, width = 64;
      break;
    case CutCase::DATA:
      fields.data = c.given;
      offset = 148, width = 256;
      break;
  }
  const TrellumEvent event(fields, 1);
  const std::string& kept = c.field == CutCase::HOST     ? event.hostname()
                            : c.field == CutCase::OBJECT ? event.objectname()
                                                         : event.data();
  EXPECT_EQ(kept, c.kept);
  if (c.field == CutCase::DATA) {
    EXPECT_EQ(event.datalen(), c.datalen);
  }

  const Packet p = event.serialize();
  // Compares the whole field, so leftover bytes after a short text would fail too.
  EXPECT_EQ(field(p, offset, width), padded(c.packet_field, width));
  // The data field ends at 148 + 256 = 404, so a text copied past its end would show up here.
  EXPECT_EQ(read_be(p, 404, 4), 0u);
}

const std::string A64 = std::string(64, 'a');
const std::string A256 = std::string(256, 'a');
const std::string E_ACUTE = "\xC3\xA9";       // é, two bytes
const std::string EURO = "\xE2\x82\xAC";      // €, three bytes
const std::string GRIN = "\xF0\x9F\x98\x80";  // four bytes

// The character limit equals the field's byte width, so only multi-byte texts are cut twice. 200
// two-byte characters are under the limit of 256 and stay whole, with datalen 200, but their 400
// bytes exceed the field, which holds the first 128. 255 letters and a three-byte character are
// 256 characters in 258 bytes, so one byte of the last character fits. 70 four-byte characters are
// cut to 64, of which 16 fill the 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, CutTest,
    ::testing::Values(
        CutCase{"Host64FillsField", CutCase::HOST, A64, A64, 0, A64},
        CutCase{"Host65LosesLast", CutCase::HOST, A64 + "b", A64, 0, A64},
        CutCase{"Object65LosesLast", CutCase::OBJECT, A64 + "b", A64, 0, A64},
        CutCase{"Data300Ascii", CutCase::DATA, std::string(300, 'x'),
                std::string(256, 'x'), 256, std::string(256, 'x')},
        CutCase{"Data200TwoByteChars", CutCase::DATA, repeat(E_ACUTE, 200),
                repeat(E_ACUTE, 200), 200, repeat(E_ACUTE, 128)},
        CutCase{"DataThreeByteCharKeepsOneByte", CutCase::DATA,
                std::string(255, 'a') + EURO, std::string(255, 'a') + EURO, 256,
                std::string(255, 'a') + EURO.substr(0, 1)},
        CutCase{"DataThreeByteCharKeepsTwoBytes", CutCase::DATA,
                std::string(254, 'a') + EURO + "z",
                std::string(254, 'a') + EURO + "z", 256,
                std::string(254, 'a') + EURO.substr(0, 2)},
        CutCase{"HostThreeByteCharAtFieldEnd", CutCase::HOST,
                std::string(63, 'a') + EURO, std::string(63, 'a') + EURO, 0,
                std::string(63, 'a') + EURO.substr(0, 1)},
        CutCase{"ObjectFourByteChars", CutCase::OBJECT, repeat(GRIN, 70),
                repeat(GRIN, 64), 0, repeat(GRIN, 16)},
        CutCase{"DataMixedWidthsCountCharacters", CutCase::DATA,
                "a" + E_ACUTE + EURO + GRIN, "a" + E_ACUTE + EURO + GRIN, 4,
                "a" + E_ACUTE + EURO + GRIN},
        // A zero character is a character like any other; the receiver
        // then sees the text end there.
        CutCase{"DataWithZeroCharacter", CutCase::DATA,
                std::string("ab\0cd", 5), std::string("ab\0cd", 5), 5,
                std::string("ab\0cd", 5)},
        CutCase{"EmptyData", CutCase::DATA, "", "", 0, ""}),
    case_name<CutCase>);

TEST(TrellumEventTest, NumbersAtTheirLimitsSerialize) {
  // The largest flags and rc that fit 32 bits, with the smallest timestamp accepted. One step
  // beyond each is a row of UnserializableTest.
  const TrellumEvent event({.flags = 0xFFFFFFFFLL, .rc = 0xFFFFFFFFLL}, 0);
  const Packet p = event.serialize();
  EXPECT_EQ(read_be(p, 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(read_be(p, 4, 4), 0xFFFFFFFFu);
  EXPECT_EQ(read_be(p, 8, 8), 0u);
}

struct BadEvent {
  const char* name;
  TrellumEvent::Fields fields;
  std::int64_t timestamp;
};

void PrintTo(const BadEvent& row, std::ostream* os) { *os << row.name; }

class UnserializableTest : public ::testing::TestWithParam<BadEvent> {};

TEST_P(UnserializableTest, SerializeFails) {
  const BadEvent& c = GetParam();
  // Built outside EXPECT_THROW, so an exception from the constructor fails the test instead of
  // satisfying it.
  const TrellumEvent event(c.fields, c.timestamp);  // construction succeeds
  EXPECT_THROW(event.serialize(), TrellumError);
}

constexpr std::int64_t T = 1700000000;

// Each row breaks one rule. 1LL << 32 is one above the largest 32-bit value and would become 0 if
// merely truncated. Among the texts, 0x80 and 0xC0 cannot start a character, 0xED allows a second
// byte only up to 0x9F, and 0xF4 only up to 0x8F. In the truncated row the missing third byte
// reads as 0, which is no continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Values, UnserializableTest,
    ::testing::Values(
        BadEvent{"FlagsTwoToThe32", {.flags = 1LL << 32}, T},
        BadEvent{"FlagsNegative", {.flags = -1}, T},
        BadEvent{"RcTwoToThe32", {.rc = 1LL << 32}, T},
        BadEvent{"RcNegative", {.rc = -1}, T},
        BadEvent{"ClockBeforeEpoch", {}, -1},
        BadEvent{"StrayContinuationByte", {.data = "ok\x80"}, T},
        BadEvent{"EncodedSurrogate", {.object = "\xED\xA0\x80"}, T},
        BadEvent{"OverlongSlash", {.data = "\xC0\xAF"}, T},
        BadEvent{"AboveUnicodeRange", {.data = "\xF4\x90\x80\x80"}, T},
        BadEvent{"TruncatedAtEnd", {.hostname = "host\xE2\x82"}, T},
        BadEvent{"BadByteInHost", {.hostname = "\xFF"}, T}),
    case_name<BadEvent>);

TEST(TrellumEventTest, BadByteCountsAsOneCharacterAndIsCutAway) {
  // Cut away at construction: the packet is fine.
  const TrellumEvent beyond({.data = A256 + "\xFF"}, T);
  // The cut stops after 256 letters without looking at the bad byte, so the text still counts as
  // valid.
  EXPECT_EQ(beyond.datalen(), 256u);
  EXPECT_NO_THROW(beyond.serialize());

  // Inside the kept text: it counts as one character and still fails.
  const TrellumEvent inside({.data = "\xFF" + std::string(300, 'a')}, T);
  // The bad byte takes one of the 256 places, leaving 255 for letters.
  EXPECT_EQ(inside.datalen(), 256u);
  EXPECT_EQ(inside.data(), "\xFF" + std::string(255, 'a'));
  EXPECT_THROW(inside.serialize(), TrellumError);
}

TEST(TrellumEventTest, HighestCodePointIsValid) {
  // These bytes encode U+10FFFF. A second byte of 0x90 instead of 0x8F is already rejected, as the
  // AboveUnicodeRange row shows.
  const TrellumEvent event({.data = "\xF4\x8F\xBF\xBF"}, T);
  EXPECT_EQ(event.datalen(), 1u);
  EXPECT_NO_THROW(event.serialize());
}

}  // namespace
}  // namespace trellum
