#include "corvaned/text_decoding.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvaned/text.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fuzz_inputs.h"

namespace corvaned {
namespace {

TEST(DeclaredCharsetTest, ReadsTheCharsetParameterOnly) {
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/xml; charset=ISO-8859-1", "iso-8859-1"},
      {"text/xml;charset=\"UTF-8\"", "utf-8"},
      {"text/xml; q=1; Charset = koi8-r ; x=y", "koi8-r"},
      {"text/xml", ""},
      {"", ""},
      {"text/xml; xcharset=latin1", ""},
      {"text/xml; name=\"charset=latin1\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(declared_charset(c.content_type), c.charset) << c.content_type;
  }
}

std::string repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The bytes 0x00 to 0xFF in order, and what windows-1252 makes of them:
// the code point of each byte's value, but for 0x80 to 0x9F, written out
// here from the Encoding Standard's index.
std::string every_byte() {
  std::string out;
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  return out;
}
std::string every_byte_as_windows_1252() {
  std::string out;
  for (int b = 0; b < 0x80; ++b) out.push_back(static_cast<char>(b));
  out +=
      "\u20ac\xc2\x81\u201a\u0192\u201e\u2026\u2020\u2021"
      "\u02c6\u2030\u0160\u2039\u0152\xc2\x8d\u017d\xc2\x8f"
      "\xc2\x90\u2018\u2019\u201c\u201d\u2022\u2013\u2014"
      "\u02dc\u2122\u0161\u203a\u0153\xc2\x9d\u017e\u0178";
  for (int b = 0xA0; b < 256; ++b) {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::string body;
  const char* content_type;
  std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBodyTextTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyTextTest, GivesValidUtf8) {
  EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type),
            GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, DecodeBodyTextTest,
    ::testing::Values(
        DecodeCase{"Latin1Declared", "caf\xe9", "text/html; charset=ISO-8859-1",
                   "caf\xc3\xa9"},
        DecodeCase{"QuotedMixedCaseParameter", "caf\xe9",
                   "text/html;CharSet=\"latin1\"", "caf\xc3\xa9"},
        DecodeCase{"Windows1252Euro", "\x80",
                   "text/plain; charset=windows-1252", "\xe2\x82\xac"},
        DecodeCase{"Utf8DeclaredValid", "caf\xc3\xa9",
                   "text/plain; charset=UTF-8", "caf\xc3\xa9"},
        DecodeCase{"Utf8DeclaredInvalidByte",
                   "a\xff"
                   "b",
                   "text/plain; charset=utf-8",
                   "a\xef\xbf\xbd"
                   "b"},
        DecodeCase{"Utf8DeclaredSurrogate", "\xed\xa0\x80",
                   "text/plain; charset=utf-8",
                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        // One U+FFFD per byte of a cut sequence: repair_utf8's rule.
        DecodeCase{"Utf8DeclaredTruncated", "ab\xe2\x82",
                   "text/plain; charset=utf-8", "ab\xef\xbf\xbd\xef\xbf\xbd"},
        // Long ASCII runs go eight bytes at a time: bad and multi-byte
        // sequences right after, or across, such a run.
        DecodeCase{"Utf8DeclaredInvalidAfterLongAscii",
                   std::string(16, 'a') + "\xff" + std::string(9, 'b'),
                   "text/plain; charset=utf-8",
                   std::string(16, 'a') + "\xef\xbf\xbd" + std::string(9, 'b')},
        DecodeCase{"Utf8DeclaredSequenceAcrossAsciiRun",
                   std::string(7, 'a') + "\xc3\xa9" + std::string(8, 'b'),
                   "text/plain; charset=utf-8",
                   std::string(7, 'a') + "\xc3\xa9" + std::string(8, 'b')},
        DecodeCase{"Utf8DeclaredTruncatedAfterLongAscii",
                   std::string(15, 'a') + "\xe2\x82",
                   "text/plain; charset=utf-8",
                   std::string(15, 'a') + "\xef\xbf\xbd\xef\xbf\xbd"},
        DecodeCase{"UndeclaredLatin1AfterLongAscii",
                   std::string(12, 'x') + "\xe9" + std::string(8, 'y'), "",
                   std::string(12, 'x') + "\xc3\xa9" + std::string(8, 'y')},
        DecodeCase{"UndeclaredValidUtf8", "caf\xc3\xa9", "text/plain",
                   "caf\xc3\xa9"},
        DecodeCase{"UndeclaredInvalidUtf8IsWindows1252", "caf\xe9", "",
                   "caf\xc3\xa9"},
        DecodeCase{"UnknownCharsetFallsBack", "caf\xe9",
                   "text/plain; charset=x-no-such-charset", "caf\xc3\xa9"},
        DecodeCase{"IconvModeSuffixIsNotACharset", "caf\xc3\xa9",
                   "text/plain; charset=ascii//TRANSLIT", "caf\xc3\xa9"},
        DecodeCase{"AsciiDeclaredHighByteIsWindows1252",
                   "a\xe9"
                   "b",
                   "text/plain; charset=us-ascii",
                   "a\xc3\xa9"
                   "b"},
        // 0xA5 is unassigned in ISO-8859-3.
        DecodeCase{"UnassignedByte",
                   "a\xa5"
                   "b",
                   "text/plain; charset=iso-8859-3",
                   "a\xef\xbf\xbd"
                   "b"},
        DecodeCase{"ShiftJisTruncated", "\x82", "text/plain; charset=shift_jis",
                   "\xef\xbf\xbd"},
        // Names that iconv knows but the Encoding Standard does not are
        // unknown labels: the body is read as if none were declared.
        DecodeCase{"IconvOnlyUtf8AliasIsNoLabel",
                   "a\xf4\x90\x80\x80"
                   "b",
                   "text/plain; charset=utf8'",
                   "a\xc3\xb4\xc2\x90\u20ac\u20ac"
                   "b"},
        DecodeCase{"IconvOnlyUcs4IsNoLabel",
                   std::string("\x00\x00\x00\x41\x00\x11\x00\x00", 8),
                   "text/plain; charset=ucs-4",
                   std::string("\x00\x00\x00\x41\x00\x11\x00\x00", 8)},
        DecodeCase{"Utf16Declared", std::string("h\0i\0", 4),
                   "text/plain; charset=utf-16le", "hi"},
        // Bodies longer than the converter's output buffer.
        DecodeCase{"Utf16DeclaredLong", repeated(std::string("h\0", 2), 40000),
                   "text/plain; charset=utf-16le", std::string(40000, 'h')},
        DecodeCase{
            "UnassignedByteInLongBody",
            std::string(30000, 'a') + "\xa5" + std::string(30000, 'b'),
            "text/plain; charset=iso-8859-3",
            std::string(30000, 'a') + "\xef\xbf\xbd" + std::string(30000, 'b')},
        DecodeCase{"Iso2022JpAsciiIsNotItsOwnText", "a\x1b(Bb",
                   "text/plain; charset=iso-2022-jp", "ab"},
        DecodeCase{"Latin1DeclaredEveryByte", every_byte(),
                   "text/html; charset=iso_8859-1",
                   every_byte_as_windows_1252()},
        // The standard's windows code pages map the holes of their
        // 0x80-0x9F row to U+0080 to U+009F, where glibc refuses them.
        DecodeCase{"Windows1250HoleIsC1", "\x81\x8a",
                   "text/plain; charset=cp1250", "\xc2\x81\u0160"},
        // One U+FFFD per code unit: reading goes on in step.
        DecodeCase{"Utf16LoneSurrogate",
                   std::string("\x00\xdc"
                               "A\x00",
                               4),
                   "text/plain; charset=utf-16le", "\ufffdA"},
        DecodeCase{"Utf16OddLastByte",
                   std::string("A\x00"
                               "B",
                               3),
                   "text/plain; charset=utf-16", "A\ufffd"},
        DecodeCase{"Latin1DeclaredAscii", "plain ascii",
                   "text/html; charset=iso-8859-1", "plain ascii"}),
    [](const auto& p) { return std::string(p.param.name); });

std::string padded_to_prescan_end(const std::string& before) {
  return "<html>" + std::string(1024 - 6, ' ') + before;
}

// How a browser picks the encoding: a byte-order mark, then the header's
// label, then a <meta> in the first 1024 bytes, then UTF-8 if valid, then
// windows-1252. 0xC1 is U+0430 in KOI8-R, U+00C1 in windows-1252 and
// ISO-8859-2; 0xB1 is U+0105 in ISO-8859-2.
INSTANTIATE_TEST_SUITE_P(
    BrowserRules, DecodeBodyTextTest,
    ::testing::Values(
        DecodeCase{"NoHeaderUtf8Bom",
                   "\xef\xbb\xbf"
                   "caf\xc3\xa9",
                   "", "caf\xc3\xa9"},
        DecodeCase{"Utf16LeBom", std::string("\xff\xfeh\0i\0", 6), "text/html",
                   "hi"},
        DecodeCase{"Utf16BeBom", std::string("\xfe\xff\0h\0i", 6), "text/html",
                   "hi"},
        DecodeCase{"MetaCharset", "<meta charset=\"iso-8859-2\">\xb1",
                   "text/html", "<meta charset=\"iso-8859-2\">\u0105"},
        DecodeCase{"MetaHttpEquiv",
                   "<META HTTP-EQUIV=\"Content-Type\" "
                   "CONTENT=\"text/html; charset=koi8-r\">\xc1",
                   "text/html",
                   "<META HTTP-EQUIV=\"Content-Type\" "
                   "CONTENT=\"text/html; charset=koi8-r\">\u0430"},
        DecodeCase{"MetaBeyond1024BytesIgnored",
                   padded_to_prescan_end("<meta charset=koi8-r>\xc1"),
                   "text/html",
                   padded_to_prescan_end("<meta charset=koi8-r>\u00c1")},
        DecodeCase{"MetaInCommentIgnored", "<!-- <meta charset=koi8-r> -->\xc1",
                   "text/html", "<!-- <meta charset=koi8-r> -->\u00c1"},
        DecodeCase{"ValidUtf8Undeclared", "\u201cok\u201d", "text/html",
                   "\u201cok\u201d"},
        DecodeCase{"InvalidUtf8UndeclaredIsWindows1252", "\x80 \x93x\x94",
                   "text/html", "\u20ac \u201cx\u201d"},
        DecodeCase{"HeaderLatin1IsWindows1252", "\x93\x80\x94",
                   "text/html; charset=latin1", "\u201c\u20ac\u201d"},
        DecodeCase{"HeaderUsAsciiIsWindows1252", "\x99",
                   "text/html; charset=us-ascii", "\u2122"},
        DecodeCase{"HeaderLabelSpacesAndCapitals", "\xc1",
                   "text/html; charset=\" KOI8-R\f\"", "\u0430"},
        DecodeCase{"UnknownHeaderLabelFallsToMeta", "<meta charset=koi8-r>\xc1",
                   "text/html; charset=x-no-such-charset",
                   "<meta charset=koi8-r>\u0430"},
        DecodeCase{"Utf8BomIsNoPartOfTheText", "\xef\xbb\xbf<!DOCTYPE html>",
                   "text/html; charset=utf-8", "<!DOCTYPE html>"},
        DecodeCase{"HeaderWinsOverMeta", "<meta charset=iso-8859-2>\xc1",
                   "text/html; charset=koi8-r",
                   "<meta charset=iso-8859-2>\u0430"},
        DecodeCase{"BomWinsOverHeader",
                   "\xef\xbb\xbf"
                   "caf\xc3\xa9",
                   "text/html; charset=iso-8859-1", "caf\xc3\xa9"}),
    [](const auto& p) { return std::string(p.param.name); });

// A body that is already its text is not copied: the text is the body's own
// buffer. A large page would otherwise be in memory twice.
TEST(DecodeBodyTextMemoryTest, BodyThatIsItsOwnTextKeepsItsBuffer) {
  const std::string ascii(1 << 16, 'a');
  const std::string utf8 = ascii + "caf\xc3\xa9";
  const struct {
    const char* content_type;
    std::string body;
    const std::string& text;
  } cases[] = {
      {"text/html; charset=utf-8", utf8, utf8},
      {"text/html", utf8, utf8},
      {"text/html; charset=x-no-such-charset", utf8, utf8},
      {"text/html; charset=ISO-8859-1", ascii, ascii},
      {"text/html; charset=latin1", ascii, ascii},
      {"text/html; charset=us-ascii", ascii, ascii},
      {"text/html; charset=windows-1252", ascii, ascii},
      {"text/html; charset=koi8-r", ascii, ascii},
      {"text/html; charset=shift_jis", ascii, ascii},
      // The byte-order mark goes; the text stays where the body was.
      {"text/html", "\xef\xbb\xbf" + utf8, utf8},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    const char* const buffer = body.data();
    const std::string text = decode_body_text(std::move(body), c.content_type);
    EXPECT_EQ(text, c.text) << c.content_type;
    EXPECT_EQ(text.data(), buffer) << c.content_type;
  }
}

// A text that differs from its body is built at its final size: no spare
// room that growing would have left, no larger buffer on the way.
TEST(DecodeBodyTextMemoryTest, WidenedTextHasNoSpareRoom) {
  const std::string ascii(1 << 16, 'a');
  const struct {
    const char* content_type;
    std::string body;
  } cases[] = {
      {"text/html; charset=utf-8", ascii + "\xff\xfe" + ascii},
      {"text/html; charset=iso-8859-1", ascii + std::string(4096, '\xe9')},
      {"text/html; charset=iso-8859-1", ascii + std::string(4096, '\x93')},
      {"text/html", std::string(4096, '\xe9') + ascii},
      {"text/html; charset=koi8-r", ascii + std::string(4096, '\xc1')},
      {"text/html; charset=utf-16le",
       repeated(std::string("\x3a\x04", 2), 1 << 15)},
  };
  for (const auto& c : cases) {
    const std::string text = decode_body_text(c.body, c.content_type);
    EXPECT_GT(text.size(), 30u) << c.content_type;
    EXPECT_EQ(text.capacity(), text.size()) << c.content_type;
  }
}

// Large bodies are decoded a piece at a time: characters cut by the ends
// of the pieces (multi-byte sequences, UTF-16 code units, a bad sequence
// at a piece's end) come out as they do in a small body.
TEST(DecodeBodyTextTest, LargeBodiesDecodeAsSmallOnesDo) {
  const struct {
    const char* content_type;
    std::string unit;  // decodes on its own, whatever comes before it
  } cases[] = {
      {"text/html; charset=iso-8859-1", "caf\xe9 \x93q\x94 \x80 "},
      {"text/html; charset=koi8-r", "\xc1\xc2 x "},
      {"text/html; charset=shift_jis", "\x82\xa0\x82\xa2 x "},
      {"text/html; charset=utf-16le", std::string("\x3a\x04x\x00", 4)},
      {"text/html; charset=utf-8",
       "\xe2\x82\xac ok \xe2\x82 x \xf0\x9f\x98\x80\x80\xbf"},
  };
  for (const auto& c : cases) {
    const std::string one = decode_body_text(c.unit, c.content_type);
    // Odd lengths, so that units straddle the pieces at every offset.
    const int times = static_cast<int>((3 * DECODE_STEP_BYTES) / c.unit.size());
    const std::string text =
        decode_body_text(repeated(c.unit, times), c.content_type);
    EXPECT_TRUE(text == repeated(one, times)) << c.content_type;
  }
}

// With a share of the budget, decoding counts the text: the share counts
// the text's buffer once the body is gone. A text larger than a share may
// count is refused before it is made.
TEST(DecodeBodyTextMemoryTest, ShareCountsTheTextAndBoundsIt) {
  const std::string body(4 * DECODE_STEP_BYTES, '\x93');  // 3 bytes each
  {
    BodyBudget budget(64 * DECODE_STEP_BYTES, 64 * DECODE_STEP_BYTES);
    BodyHold hold(&budget);
    std::string b = body;
    hold.resize(b.capacity());
    const std::string text =
        decode_body_text(std::move(b), "text/html; charset=latin1", &hold);
    EXPECT_EQ(text.size(), 3 * body.size());
    EXPECT_EQ(hold.bytes(), text.capacity());
    EXPECT_EQ(budget.bytes_in_use(), text.capacity());
  }
  {
    BodyBudget budget(64 * DECODE_STEP_BYTES, 8 * DECODE_STEP_BYTES);
    BodyHold hold(&budget);
    std::string b = body;
    hold.resize(b.capacity());
    EXPECT_THROW(
        decode_body_text(std::move(b), "text/html; charset=latin1", &hold),
        TextTooLarge);
    // A body that is its own text needs no more than it has.
    std::string ascii(6 * DECODE_STEP_BYTES, 'a');
    BodyHold own(&budget);
    own.resize(ascii.capacity());
    EXPECT_EQ(decode_body_text(std::move(ascii), "text/html", &own).size(),
              6 * DECODE_STEP_BYTES);
  }
}

// Every seed and every input kept from fuzzing is decoded again, cut as the
// fuzz target cuts it ("CONTENT-TYPE\0BODY"): nothing is raised, and the
// text is valid UTF-8.
TEST(DecodeBodyTextTest, FuzzInputsGiveValidUtf8) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("text_decoding");
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    const auto [content_type, body] = corvane_fuzz::split_at_nul(input.bytes);
    try {
      const std::string charset = declared_charset(content_type);
      EXPECT_EQ(charset, to_lower_ascii(charset)) << input.path;
      EXPECT_TRUE(
          is_valid_utf8(decode_body_text(std::string(body), content_type)))
          << input.path;
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
