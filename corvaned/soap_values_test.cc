/*
 * Runs tables of texts through the two checks and compares the answers with the expected ones.
 * Each table has its own case struct, a printer for failure output and a parameterized fixture
 * that ties the table to a single test body. A new case therefore needs only a new row. Many rows
 * come in pairs that sit on either side of a limit.
 */
#include "corvaned/soap_values.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

// One row: the type name without a prefix, the text to check and the expected answer.
struct FitCase {
  const char* type;
  const char* text;
  bool fits;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FitCase.
// Without it a failing parameter would be shown as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) {
  *os << "xsd:" << c.type << " \"" << c.text << "\"";
}

// Empty on purpose: it only carries the parameter type. TEST_P and the instantiation below both
// refer to it by name.
class ValueFitsTypeTest : public ::testing::TestWithParam<FitCase> {};

// The streamed text repeats type and value in quotes, so that blanks around a value show up in the
// failure message.
TEST_P(ValueFitsTypeTest, FollowsTheSchemaLexicalForm) {
  const FitCase& c = GetParam();
  EXPECT_EQ(value_fits_type(c.type, c.text), c.fits)
      << "xsd:" << c.type << " \"" << c.text << "\"";
}

// The integer rows reach different exits of the check: "9223372036854775808" has 19 digits and
// fails the comparison with the maximum, while the 20-digit text is refused by its length alone.
// For leap years, 1900 is divisible by 100 but not by 400 and has no 29 February, whereas 2000 has
// one. The dateTime rows hold hour 24 to exactly 24:00:00.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueFitsTypeTest,
    ::testing::Values(
        FitCase{"int", "42", true}, FitCase{"int", "-2147483648", true},
        FitCase{"int", "+2147483647", true},
        FitCase{"int", "2147483648", false},
        FitCase{"int", "-2147483649", false},
        FitCase{"int", "000000000000000000000007", true},
        // White space collapses away around the value, not inside it.
        FitCase{"int", " 2", true}, FitCase{"int", "\t2\n", true},
        FitCase{"int", "1 2", false}, FitCase{"int", "", false},
        FitCase{"int", "x", false}, FitCase{"int", "1.0", false},
        FitCase{"int", "+-1", false}, FitCase{"int", "+", false},
        FitCase{"short", "32767", true}, FitCase{"short", "32768", false},
        FitCase{"short", "-32768", true},
        FitCase{"long", "-9223372036854775808", true},
        FitCase{"long", "9223372036854775807", true},
        FitCase{"long", "9223372036854775808", false},
        FitCase{"long", "99999999999999999999", false},
        FitCase{"decimal", "-1.50", true}, FitCase{"decimal", ".5", true},
        FitCase{"decimal", "5.", true}, FitCase{"decimal", ".", false},
        FitCase{"decimal", "1e3", false}, FitCase{"decimal", "1,5", false},
        FitCase{"double", "1e3", true}, FitCase{"double", "-1.5E-7", true},
        FitCase{"double", "INF", true}, FitCase{"double", "-INF", true},
        FitCase{"double", "NaN", true}, FitCase{"double", "nan", false},
        FitCase{"double", "1e", false}, FitCase{"float", "e5", false},
        FitCase{"float", "3.25", true}, FitCase{"boolean", "true", true},
        FitCase{"boolean", "0", true}, FitCase{"boolean", "True", false},
        FitCase{"boolean", "yes", false}, FitCase{"date", "2024-02-29", true},
        FitCase{"date", "2023-02-29", false},
        FitCase{"date", "1900-02-29", false},
        FitCase{"date", "2000-02-29", true},
        FitCase{"date", "2024-04-31", false},
        FitCase{"date", "2024-13-01", false},
        FitCase{"date", "2024-1-01", false},
        FitCase{"date", "0000-01-01", false},
        FitCase{"date", "-0044-03-15", true},
        FitCase{"date", "12024-01-01", true},
        FitCase{"date", "02024-01-01", false},
        FitCase{"date", "2024-01-01Z", true},
        FitCase{"date", "2024-01-01+14:00", true},
        FitCase{"date", "2024-01-01+14:30", false},
        FitCase{"date", "2024-01-01+05", false},
        FitCase{"dateTime", "2024-01-31T23:59:59", true},
        FitCase{"dateTime", "2024-01-31T23:59:59.123456-05:30", true},
        FitCase{"dateTime", "2024-01-31T24:00:00", true},
        FitCase{"dateTime", "2024-01-31T24:00:01", false},
        FitCase{"dateTime", "2024-01-31T23:60:00", false},
        FitCase{"dateTime", "2024-01-31T23:59:60", false},
        FitCase{"dateTime", "2024-01-31T23:59:59.", false},
        FitCase{"dateTime", "2024-01-31 23:59:59", false},
        FitCase{"dateTime", "2024-01-31", false},
        // Types that are not checked accept everything.
        FitCase{"string", "", true}, FitCase{"integer", "x", true},
        FitCase{"", "anything", true}));

// `text` is a std::string rather than a C string so that a row can hold a NUL byte; `label` names
// the row in the output.
struct XmlTextCase {
  const char* label;
  std::string text;
  bool carried;
};

// Prints the label instead of the text, since the text may hold control characters or bytes that
// are not valid UTF-8.
void PrintTo(const XmlTextCase& c, std::ostream* os) { *os << c.label; }

class IsXmlTextTest : public ::testing::TestWithParam<XmlTextCase> {};

TEST_P(IsXmlTextTest, AcceptsOnlyWhatXmlCanCarry) {
  EXPECT_EQ(is_xml_text(GetParam().text), GetParam().carried);
}

// The NUL row passes its length, 3, because a plain literal would end at the NUL. Among the
// refused byte sequences, ED A0 80 would encode the surrogate U+D800, C0 AF is a two-byte form of
// "/", E2 82 lacks its third byte and F4 90 80 80 would be U+110000. The closing lambda turns
// labels into test names, so a label must be unique in this table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsXmlTextTest,
    ::testing::Values(XmlTextCase{"Empty", "", true},
                      XmlTextCase{"TabAndLineEnds", "a\tb\r\nc", true},
                      XmlTextCase{"TwoByte", "caf\xc3\xa9", true},
                      XmlTextCase{"ReplacementCharacter", "\xef\xbf\xbd", true},
                      XmlTextCase{"FourByte", "\xf0\x9f\x98\x80", true},
                      XmlTextCase{"Nul", std::string("a\0b", 3), false},
                      XmlTextCase{"ControlCharacter", "\x1b[0m", false},
                      XmlTextCase{"NonCharacterFFFE", "\xef\xbf\xbe", false},
                      XmlTextCase{"Surrogate", "\xed\xa0\x80", false},
                      XmlTextCase{"Overlong", "\xc0\xaf", false},
                      XmlTextCase{"Truncated", "\xe2\x82", false},
                      XmlTextCase{"BeyondUnicode", "\xf4\x90\x80\x80", false},
                      XmlTextCase{"StrayContinuation", "\x80", false}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace corvaned
