/*
 * Runs three tables of cases through the lookup of a charset label, the search for a <meta>
 * declaration, and the choice among byte-order mark, header and declaration. Each test walks its
 * own table and compares the result by the encoding's name, with name_of turning a null result
 * into text so that hits and misses go through the same comparison. The checks are EXPECT, not
 * ASSERT, so a wrong row is reported under its label or name and the rows after it still run. The
 * label test also opens iconv, so its outcome depends on the converters installed on the host.
 */
#include "corvaned/body_encoding.h"

#include <iconv.h>

#include <string>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

std::string name_of(const Encoding* encoding) {
  // A std::string must not be built from a null pointer, so a null result needs a text of its own;
  // the tables' loops put the same "(none)" in place of a null expectation.
  return encoding != nullptr ? encoding->name : "(none)";
}

// One label of every encoding, and the labels that people get wrong. Each
// encoding that iconv reads must open under the name the table gives it.
TEST(EncodingForLabelTest, NamesTheStandardsEncoding) {
  // The unknown labels at the end mark the edges of the lookup: "latin" and "latin12" show that a
  // label must match whole, not by prefix, and "\v latin1" that a vertical tab is not trimmed,
  // although C's isspace would count it as white space.
  const struct {
    const char* label;
    const char* name;  // nullptr: unknown
  } cases[] = {
      {"unicode-1-1-utf-8", "UTF-8"},
      {"utf8", "UTF-8"},
      {"866", "IBM866"},
      {"latin2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"l4", "ISO-8859-4"},
      {"cyrillic", "ISO-8859-5"},
      {"arabic", "ISO-8859-6"},
      {"greek", "ISO-8859-7"},
      {"visual", "ISO-8859-8"},
      {"logical", "ISO-8859-8-I"},
      {"latin6", "ISO-8859-10"},
      {"iso885913", "ISO-8859-13"},
      {"iso8859-14", "ISO-8859-14"},
      {"l9", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16"},
      {"koi", "KOI8-R"},
      {"koi8-ru", "KOI8-U"},
      {"x-mac-roman", "macintosh"},
      {"tis-620", "windows-874"},
      {"x-cp1250", "windows-1250"},
      {"cp1251", "windows-1251"},
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"l1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {"ansi_x3.4-1968", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"iso_8859-1:1987", "windows-1252"},
      {"windows-1253", "windows-1253"},
      {"iso-8859-9", "windows-1254"},
      {"cp1255", "windows-1255"},
      {"cp1256", "windows-1256"},
      {"cp1257", "windows-1257"},
      {"cp1258", "windows-1258"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"x-euc-jp", "EUC-JP"},
      {"csiso2022jp", "ISO-2022-JP"},
      {"sjis", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"unicodefffe", "UTF-16BE"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      // ASCII white space trimmed, case ignored.
      {" \t\n\f\rLATIN1 ", "windows-1252"},
      {"Shift_JIS", "Shift_JIS"},
      // Not labels here.
      {"x-user-defined", nullptr},
      {"replacement", nullptr},
      {"iso-2022-kr", nullptr},
      {"ucs-4", nullptr},
      {"utf-7", nullptr},
      {"latin", nullptr},
      {"latin12", nullptr},
      {"utf-8 latin1", nullptr},
      {"\v latin1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Encoding* encoding = encoding_for_label(c.label);
    EXPECT_EQ(name_of(encoding), c.name ? c.name : "(none)") << c.label;
    if (encoding != nullptr && encoding->reader == Encoding::Reader::ICONV) {
      // iconv_open takes the target first and the source second, so the table's name is tried as
      // the encoding to read from.
      const iconv_t cd = iconv_open("UTF-8", encoding->iconv_name);
      // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
      EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << encoding->iconv_name;
      // A failed EXPECT_NE does not leave the loop, so the descriptor is tested again: only one
      // that was really opened may be closed.
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }
}

// The body's first `offset` bytes are blanks, then `tail`.
std::string at_offset(std::size_t offset, const std::string& tail) {
  // The tag <meta charset=koi8-r> is 21 bytes long. After 1024 - 21 = 1003 blanks its ">" is at
  // index 1023, the last byte searched; one blank more moves the ">" to index 1024, and the tag
  // counts as cut.
  return std::string(offset, ' ') + tail;
}

// Where a row holds two declarations, they name different encodings, so the result tells which one
// was taken. In "charset-charset=koi8-r" the first "charset" is followed by "-" instead of "=",
// and the search must go on to the second.
TEST(PrescanMetaEncodingTest, FollowsTheHtmlPrescan) {
  const struct {
    const char* name;
    // Owns its text, because at_offset returns a temporary string that a plain pointer or view
    // would outlive.
    std::string head;
    const char* encoding;  // nullptr: none
  } cases[] = {
      {"Charset", "<meta charset=koi8-r>", "KOI8-R"},
      {"CharsetQuoted", "<meta charset='koi8-r'>", "KOI8-R"},
      {"CharsetCapitals", "<META CHARSET=KOI8-R>", "KOI8-R"},
      {"BlanksAroundEqualsAndLabel", "<meta charset = \" koi8-r \">", "KOI8-R"},
      {"SlashAfterMeta", "<meta/charset=koi8-r>", "KOI8-R"},
      {"AfterDoctype", "<!DOCTYPE html><html><meta charset=\"koi8-r\">",
       "KOI8-R"},
      {"HttpEquiv",
       "<meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=koi8-r\">",
       "KOI8-R"},
      {"HttpEquivAfterContent",
       "<meta content='text/html;charset=\"koi8-r\"' "
       "http-equiv=content-type>",
       "KOI8-R"},
      {"ContentWithoutHttpEquiv",
       "<meta content=\"text/html; charset=koi8-r\">", nullptr},
      {"ContentWithOtherPragma",
       "<meta http-equiv=refresh content=\"text/html; charset=koi8-r\">",
       nullptr},
      {"ContentUnmatchedQuote",
       "<meta http-equiv=content-type content='charset=\"koi8-r'>", nullptr},
      {"ContentCharsetWithoutEquals",
       "<meta http-equiv=content-type content=\"charset-charset=koi8-r\">",
       "KOI8-R"},
      {"CharsetWinsOverContent",
       "<meta content=\"text/html; charset=koi8-r\" http-equiv=content-type "
       "charset=iso-8859-2>",
       "ISO-8859-2"},
      // A charset that names nothing known still shuts out the content.
      {"BadCharsetShutsOutContent",
       "<meta charset=bogus http-equiv=content-type "
       "content=\"text/html; charset=koi8-r\">",
       nullptr},
      {"FirstOfTwoSameAttributes", "<meta charset=koi8-r charset=iso-8859-2>",
       "KOI8-R"},
      {"UnknownThenKnown", "<meta charset=bogus><meta charset=koi8-r>",
       "KOI8-R"},
      {"Utf16IsUtf8", "<meta charset=utf-16be>", "UTF-8"},
      {"UserDefinedIsWindows1252", "<meta charset=x-user-defined>",
       "windows-1252"},
      {"InsideComment", "<!-- <meta charset=koi8-r> -->", nullptr},
      {"AfterShortestComment", "<!--><meta charset=koi8-r>", "KOI8-R"},
      {"InsideAttributeValue", "<p title=\"<meta charset=koi8-r>\">", nullptr},
      {"EndTagAttributesAreNoMeta",
       "</p charset=koi8-r><meta charset=iso-8859-2>", "ISO-8859-2"},
      {"OtherTagName", "<metadata charset=koi8-r>", nullptr},
      {"XmlDeclarationIsNoMeta", "<?xml version=\"1.0\" encoding=\"koi8-r\"?>",
       nullptr},
      {"CutTag", "<meta charset=koi8-r", nullptr},
      {"EndsAtByte1024", at_offset(1024 - 21, "<meta charset=koi8-r>"),
       "KOI8-R"},
      {"CrossesByte1024", at_offset(1024 - 20, "<meta charset=koi8-r>"),
       nullptr},
      {"AfterByte1024", at_offset(1024, "<meta charset=koi8-r>"), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(prescan_meta_encoding(c.head)),
              c.encoding ? c.encoding : "(none)")
        << c.name;
  }
}

// The sources in a row disagree on purpose: Utf8Bom has a UTF-8 mark, a latin1 header and a koi8-r
// <meta>, so only the mark can give UTF-8. CutBom has two of the mark's three bytes, which must
// count as no mark at all.
TEST(DeclaredBodyEncodingTest, ByteOrderMarkThenHeaderThenMeta) {
  const struct {
    const char* name;
    // Filled from a C literal, which ends at its first NUL: a row with UTF-16 text after the mark
    // would need an explicit length.
    std::string body;
    // Empty when the answer declares no charset; it must not be null, since it is converted to a
    // string_view.
    const char* charset;
    const char* encoding;  // nullptr: none
    std::size_t bom_length;
  } cases[] = {
      {"Utf8Bom", "\xef\xbb\xbf<meta charset=koi8-r>", "latin1", "UTF-8", 3},
      {"Utf16LeBom", "\xff\xfe", "", "UTF-16LE", 2},
      {"Utf16BeBom", "\xfe\xff", "koi8-r", "UTF-16BE", 2},
      {"CutBom", "\xef\xbb", "", nullptr, 0},
      {"Header", "<meta charset=koi8-r>", "latin1", "windows-1252", 0},
      {"UnknownHeader", "<meta charset=koi8-r>", "bogus", "KOI8-R", 0},
      {"Nothing", "<p>text</p>", "", nullptr, 0},
  };
  for (const auto& c : cases) {
    const DeclaredEncoding declared = declared_body_encoding(c.body, c.charset);
    EXPECT_EQ(name_of(declared.encoding), c.encoding ? c.encoding : "(none)")
        << c.name;
    // Checked apart from the encoding, since a header or <meta> can decide the encoding while no
    // bytes are to be skipped, as in the Header row.
    EXPECT_EQ(declared.bom_length, c.bom_length) << c.name;
  }
}

}  // namespace
}  // namespace corvaned
