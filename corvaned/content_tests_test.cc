#include "corvaned/content_tests.h"

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/failure_words.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/fuzz_inputs.h"

namespace corvaned {
namespace {

using ::testing::StartsWith;

TEST(HasContentTestsTest, EmptyValuesMeanNoTests) {
  const struct {
    const char* json;
    bool has;
  } cases[] = {
      {"null", false}, {"{}", false},        {"[]", false},
      {"\"\"", false}, {"false", false},     {"0", false},
      {"0.0", false},  {R"({"x":1})", true}, {R"({"positive":[]})", true},
      {"[1]", true},   {"\"a\"", true},      {"true", true},
      {"2", true},
  };
  EXPECT_FALSE(has_content_tests(nullptr));
  for (const auto& c : cases) {
    const Json tests = Json::parse(c.json);
    EXPECT_EQ(has_content_tests(&tests), c.has) << c.json;
  }
}

struct MarksCase {
  const char* name;
  const char* tests;
  std::string text;
  Marks marks;
  const char* failure_kind;  // nullptr: the tests run to the end
};
void PrintTo(const MarksCase& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<MarksCase>& info) {
  return info.param.name;
}

class ContentTestsTest : public ::testing::TestWithParam<MarksCase> {};

TEST_P(ContentTestsTest, MarksOrFails) {
  const Json tests = Json::parse(GetParam().tests);
  if (GetParam().failure_kind == nullptr) {
    EXPECT_EQ(page_content_perform_tests(GetParam().text, tests),
              GetParam().marks);
    return;
  }
  try {
    page_content_perform_tests(GetParam().text, tests);
    ADD_FAILURE() << "no failure";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(e.kind, GetParam().failure_kind);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ContentTestsTest,
    ::testing::Values(
        MarksCase{"PositiveAndNegative",
                  R"({"positive":["a","z"],"negative":["a","z"]})",
                  "abc",
                  {"PF", "FP"},
                  nullptr},
        MarksCase{"ZeroLengthMatchCounts",
                  R"({"positive":["x*"]})",
                  "abc",
                  {"P", ""},
                  nullptr},
        MarksCase{"AnchorsApplyToWholeText",
                  R"({"positive":["^abc$","^def","abc$","def$"]})",
                  "abc\ndef",
                  {"FFFP", ""},
                  nullptr},
        MarksCase{"DotStopsAtLineBreak",
                  R"({"positive":["a.b"]})",
                  "a\nb",
                  {"F", ""},
                  nullptr},
        MarksCase{"CaseSensitive",
                  R"({"positive":["ABC"]})",
                  "abc",
                  {"F", ""},
                  nullptr},
        MarksCase{"ClassesBeyondAscii",
                  R"({"positive":["^\\w+$","\\d","\\s"]})",
                  "Gr\xc3\xbc\xc3\x9f"
                  "e",
                  {"PFF", ""},
                  nullptr},
        MarksCase{"DigitsAndBlanksBeyondAscii",
                  R"({"positive":["^\\d$"],"negative":["\\S"]})",
                  "\xd9\xa3",
                  {"P", "F"},
                  nullptr},
        MarksCase{"UnicodeBlank",
                  R"({"positive":["^\\s$"]})",
                  "\xc2\xa0",
                  {"P", ""},
                  nullptr},
        MarksCase{"ObjectWithoutLists",
                  R"({"other":["a"]})",
                  "abc",
                  {"", ""},
                  nullptr},
        MarksCase{"EmptyPositiveList",
                  R"({"positive":[]})",
                  "abc",
                  {"", ""},
                  nullptr},
        MarksCase{"RejectedPatternAfterGoodOnes",
                  R"({"positive":["a","b"],"negative":["("]})",
                  "abc",
                  {},
                  "InvalidPattern"},
        MarksCase{"NonTextPattern",
                  R"({"positive":["a",42]})",
                  "abc",
                  {},
                  "NonTextPattern"},
        // Only decoded page text is sure to be UTF-8; any other text is
        // still checked before it is matched.
        MarksCase{"TextThatIsNotUtf8",
                  R"({"positive":["a.c"]})",
                  std::string(12, 'x') + "a\xff" + "c",
                  {},
                  "PatternMatchError"},
        // Each repetition of a group keeps a backtracking position: a page
        // of a mebibyte needs more of them than a search may hold.
        MarksCase{"GroupRepeatedOverSmallText",
                  R"({"positive":["^(a|b)*$"]})",
                  std::string(1000, 'a'),
                  {"P", ""},
                  nullptr},
        MarksCase{"GroupRepeatedOverLargeText",
                  R"({"positive":["^(a|b)*$"]})",
                  std::string(1 << 20, 'a'),
                  {},
                  "PatternMatchError"},
        MarksCase{"ListThatIsNotAList",
                  R"({"negative":"abc"})",
                  "abc",
                  {},
                  "InvalidTests"}),
    case_name);

TEST(ContentTestsErrorsTest, RejectedPatternGivesTheSameWordEveryTime) {
  const std::string text = "abc";
  const Json tests = Json::parse(R"({"positive":["a(b"]})");
  std::vector<std::string> messages;
  for (int i = 0; i < 2; ++i) {
    try {
      page_content_perform_tests(text, tests);
    } catch (const CheckFailure& e) {
      messages.push_back(failure_word(e.kind, e.message));
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_THAT(messages[0],
              StartsWith("InvalidPattern_missing_closing_parenthesis"));
}

// Every seed and every input kept from fuzzing is searched for again, cut
// as the fuzz target cuts it ("PATTERN\0TEXT", one positive pattern): each
// gives one mark, or fails as a rejected pattern or a failed search.
TEST(ContentTestsErrorsTest, FuzzInputsEndInMarkOrPatternFailure) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("content_tests");
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    const auto [pattern, text] = corvane_fuzz::split_at_nul(input.bytes);
    const Json tests = {{"positive", Json::array({std::string(pattern)})}};
    try {
      const Marks marks = page_content_perform_tests(std::string(text), tests);
      EXPECT_TRUE(marks == (Marks{"P", ""}) || marks == (Marks{"F", ""}))
          << input.path;
    } catch (const CheckFailure& e) {
      EXPECT_TRUE(e.kind == "InvalidPattern" || e.kind == "PatternMatchError")
          << input.path << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << input.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
