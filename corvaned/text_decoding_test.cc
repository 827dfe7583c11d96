#include "corvaned/text_decoding.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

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
        DecodeCase{"UndeclaredInvalidUtf8IsLatin1", "caf\xe9", "",
                   "caf\xc3\xa9"},
        DecodeCase{"UnknownCharsetFallsBack", "caf\xe9",
                   "text/plain; charset=x-no-such-charset", "caf\xc3\xa9"},
        DecodeCase{"IconvModeSuffixIsNotACharset", "caf\xc3\xa9",
                   "text/plain; charset=ascii//TRANSLIT", "caf\xc3\xa9"},
        DecodeCase{"AsciiDeclaredHighByte",
                   "a\xe9"
                   "b",
                   "text/plain; charset=us-ascii",
                   "a\xef\xbf\xbd"
                   "b"},
        DecodeCase{"ShiftJisTruncated", "\x82", "text/plain; charset=shift_jis",
                   "\xef\xbf\xbd"},
        DecodeCase{"Utf16Declared", std::string("h\0i\0", 4),
                   "text/plain; charset=utf-16le", "hi"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvaned
