#include "corvaned/content_tests.h"

#include <chrono>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/failure_words.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/busy_cpu.h"
#include "tests/support/fuzz_inputs.h"

namespace corvaned {
namespace {

using corvane_test::BusyCpu;
using ::testing::StartsWith;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;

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

// The rc that a check reports for `tests` on `text`: its marks, or its
// failure word.
std::string check_rc(const std::string& text, const Json& tests,
                     SearchBudget::Duration limit,
                     SearchBudget::CpuClock clock) {
  try {
    const Marks marks = page_content_perform_tests(text, tests, limit, clock);
    return marks.positive + "/" + marks.negative;
  } catch (const CheckFailure& e) {
    return failure_word(e.kind, e.message);
  }
}

// A clock of CPU time that moves 1 ms at each reading: the budget is read
// when it is made and before each search (these searches are too short to
// read it again), so a check of N patterns spends N + 1 ms of it.
SearchBudget::Duration ticking_cpu_now{};
SearchBudget::Duration ticking_cpu_clock() { return ticking_cpu_now += 1ms; }

// One budget per check, drawn on by every pattern of both lists: a check
// whose patterns together outrun it fails though each alone would not,
// and the next check starts afresh.
TEST(ContentTestsBudgetTest, BudgetIsPerCheckSharedByItsPatterns) {
  const std::string spent =
      "PatternMatchError_search_CPU_time_limit_of_0.0025_s_per_check_exceeded";
  const struct {
    const char* tests;
    std::string rc;
  } cases[] = {
      {R"({"positive":["a","b"]})", "PP/"},
      {R"({"positive":["a"],"negative":["z"]})", "P/P"},
      {R"({"positive":["a","b","c"]})", spent},
      {R"({"positive":["a","b"],"negative":["z"]})", spent},
      {R"({"negative":["x","y","z"]})", spent},
  };
  for (const auto& c : cases) {
    for (int check = 0; check < 2; ++check) {
      EXPECT_EQ(
          check_rc("abc", Json::parse(c.tests), 2500us, ticking_cpu_clock),
          c.rc)
          << c.tests << ", check " << check + 1;
    }
  }
}

// Two searches that would each take hours, in either order and either list,
// idle or under load: the check's rc is one text, which names neither, so
// no check raises a state change that the load alone caused. Equal texts
// are asserted, never a duration.
TEST(ContentTestsBudgetTest, HostileChecksGiveOneRcWhateverTheLoad) {
  std::string page;
  while (page.size() < 200'000) page += "<p>abc</p> ";
  page += std::string(100'000, 'a');
  const char* const checks[] = {
      R"({"positive":["(<p>[^<]*</p>\\s*)+$","\\w+[;!]"]})",
      R"({"positive":["\\w+[;!]","(<p>[^<]*</p>\\s*)+$"]})",
      R"({"positive":["<p>"],"negative":["(<p>[^<]*</p>\\s*)+$"]})",
      R"({"negative":["\\w+[;!]","(<p>[^<]*</p>\\s*)+$"]})",
  };
  for (const char* tests : checks) {
    for (const int busy_threads : {0, 3}) {
      const BusyCpu busy(busy_threads);
      EXPECT_EQ(check_rc(page, Json::parse(tests), 50ms,
                         SearchBudget::thread_cpu_time),
                "PatternMatchError_search_CPU_time_limit_of_0.05_s_per_check_"
                "exceeded")
          << tests << " with " << busy_threads << " busy threads";
    }
  }
}

// Patterns that PCRE2 settles quickly give the same marks under load as
// idle, with the budget that the daemon gives them.
TEST(ContentTestsBudgetTest, QuickPatternsAreUnaffectedByLoad) {
  std::string page = "<html><title>Shop</title>";
  while (page.size() < 200'000) page += "<p>Product, 12.34 EUR</p>\n";
  const Json tests = Json::parse(
      R"({"positive":["<title>Shop</title>","\\d+\\.\\d\\d EUR","(?i)product"],
          "negative":["(?i)error|exception","^x"]})");
  for (const int busy_threads : {0, 3}) {
    const BusyCpu busy(busy_threads);
    EXPECT_EQ(check_rc(page, tests, SEARCH_CPU_TIME_LIMIT,
                       SearchBudget::thread_cpu_time),
              "PPP/PP")
        << busy_threads << " busy threads";
  }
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
