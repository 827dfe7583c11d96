#include "corvaned/pattern_search.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "corvaned/check_failure.h"
#include "corvaned/failure_words.h"
#include "tests/support/busy_cpu.h"

namespace corvaned {
namespace {

using corvane_test::BusyCpu;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono_literals::operator""ms;

// What a search gave: "found", "not found", or the failure's kind.
std::string outcome(const std::string& pattern, const std::string& text,
                    SearchBudget::Duration limit = SEARCH_CPU_TIME_LIMIT) {
  try {
    return pattern_found(pattern, text, true, SearchBudget(limit))
               ? "found"
               : "not found";
  } catch (const CheckFailure& e) {
    return e.kind;
  }
}

// The same search by PCRE2 alone, as the pattern is written.
std::string plain_outcome(const std::string& pattern, const std::string& text) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                   pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) return "InvalidPattern";
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_heap_limit(context, 64 * 1024);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                             text.size(), 0, PCRE2_NO_UTF_CHECK, data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  if (rc >= 0) return "found";
  if (rc == PCRE2_ERROR_NOMATCH) return "not found";
  return "PatternMatchError";
}

struct SameCase {
  const char* name;
  std::string pattern;
  std::string text;
};

class SameResultTest : public ::testing::TestWithParam<SameCase> {};

// The start-position call-back is an item of the compiled pattern: it must
// change no search's result, whatever the pattern opens with or relies on.
TEST_P(SameResultTest, AsPcre2Alone) {
  const SameCase& c = GetParam();
  const std::string expected = plain_outcome(c.pattern, c.text);
  EXPECT_EQ(outcome(c.pattern, c.text), expected);
  // Cached the second time.
  EXPECT_EQ(outcome(c.pattern, c.text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    PatternSearch, SameResultTest,
    ::testing::Values(
        SameCase{"Literal", "welcome", "<h1>welcome</h1>"},
        SameCase{"LiteralMissing", "welcome", "<h1>goodbye</h1>"},
        SameCase{"Alternation", "error|exception", "no exception here"},
        SameCase{"EmptyPattern", "", ""}, SameCase{"EmptyMatch", "x*", "abc"},
        SameCase{"StartOfTextOnly", "^b", "ab\nb"},
        SameCase{"EndBeforeFinalNewline", "c$", "abc\n"},
        SameCase{"DotDoesNotCrossLines", "a.c", "a\nc"},
        SameCase{"LeadingDotStar", ".*foo", "bar\nxx foo"},
        SameCase{"LeadingDotStarDotAll", "(?s).*foo", "bar\nxx foo"},
        SameCase{"ContinuationAnchor", "\\Gb", "ab"},
        SameCase{"Lookbehind", "(?<=a)b", "cbab"},
        SameCase{"OptionSetting", "(?i)WELCOME", "welcome"},
        SameCase{"ExtendedWithComment", "(?x) w e l # a comment", "wel"},
        SameCase{"OpeningSettings", "(*UTF)(*UCP)\\w$", "\xc3\xa9"},
        SameCase{"OpeningLimitReached", "(*LIMIT_MATCH=10)(a+)+$",
                 std::string(20, 'a') + "b"},
        SameCase{"SettingNotAtTheStart", "a(*UTF)", "a"},
        SameCase{"CommitVerb", "a+(*COMMIT)b", "aac ab"},
        SameCase{"SkipVerb", "aaa(*SKIP)b|ab", "aaac ab"},
        SameCase{"OwnCallout", "a(?C1)b", "ab"},
        SameCase{"ResetMatchStart", "a\\Kb", "ab"},
        SameCase{"UnicodeClass", "\\p{Lu}", "\xc3\x89"},
        SameCase{"MatchLimitReached", "(a+)+$", std::string(30, 'a') + "b"},
        SameCase{"Rejected", "a(b", "ab"},
        SameCase{"QuantifierFirst", "*a", "a"}),
    [](const auto& param_info) { return param_info.param.name; });

// A rejected pattern's message names the offset in the pattern as written.
TEST(PatternSearchTest, RejectedPatternNamesItsOwnOffset) {
  for (const auto& [pattern, expected] :
       std::vector<std::pair<std::string, std::string>>{
           {"(", "missing closing parenthesis at offset 1 in '('"},
           {"*a", "quantifier does not follow a repeatable item at offset 0"},
           {"(*UTF)(", "missing closing parenthesis at offset 7"}}) {
    try {
      pattern_found(pattern, "a", true, SearchBudget());
      ADD_FAILURE() << pattern << " was searched";
    } catch (const CheckFailure& e) {
      EXPECT_EQ(e.kind, "InvalidPattern");
      EXPECT_THAT(e.message, StartsWith(expected));
    }
  }
}

// The rc that a check would report: the failure word, or "found" / "not
// found".
std::string result_text(const std::string& pattern, const std::string& text,
                        const SearchBudget& budget) {
  try {
    return pattern_found(pattern, text, true, budget) ? "found" : "not found";
  } catch (const CheckFailure& e) {
    return failure_word(e.kind, e.message);
  }
}

std::string paragraphs(std::size_t size) {
  std::string page;
  while (page.size() < size) page += "<p>abc</p> ";
  return page + "x";
}

struct HostileCase {
  const char* name;
  std::string pattern;
  std::string text;
};

class HostileSearchTest : public ::testing::TestWithParam<HostileCase> {};

// Searches that would take minutes to hours end on the budget with one text,
// whether the machine is idle or busy and wherever they stood; so a page's
// rc stays put from one check to the next. (Equal texts are asserted, never
// a duration.)
TEST_P(HostileSearchTest, SpentBudgetGivesOneTextWhateverTheLoad) {
  const HostileCase& c = GetParam();
  const std::string expected =
      "PatternMatchError_search_CPU_time_limit_of_0.05_s_per_check_exceeded";
  std::vector<std::string> texts;
  for (const int busy_threads : {0, 0, 2, 4}) {
    const BusyCpu busy(busy_threads);
    texts.push_back(result_text(c.pattern, c.text, SearchBudget(50ms)));
  }
  for (const std::string& text : texts) EXPECT_EQ(text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    PatternSearch, HostileSearchTest,
    ::testing::Values(
        // Each "<p>" starts a scan of the rest of the page: quadratic in
        // the page's length, in PCRE2's steps.
        HostileCase{"RescanFromEachStart", "(<p>[^<]*</p>\\s*)+$",
                    paragraphs(300'000)},
        HostileCase{"RescanAfterOpeningSetting", "(*UTF)(<p>[^<]*</p>\\s*)+$",
                    paragraphs(300'000)},
        // A repeat that never backtracks scans the rest of the word from
        // each start in one or two steps: quadratic in time alone.
        HostileCase{"PossessiveScanFromEachStart", "\\w+[;!]",
                    std::string(300'000, 'a')}),
    [](const auto& param_info) { return param_info.param.name; });

// A clock of CPU time that only the test moves.
SearchBudget::Duration fake_cpu_now{};
SearchBudget::Duration fake_cpu_clock() { return fake_cpu_now; }

// The budget counts from its making, across every search that draws on
// it: time spent by earlier searches leaves less for later ones.
TEST(PatternSearchTest, BudgetIsSharedByTheSearchesThatDrawOnIt) {
  fake_cpu_now = SearchBudget::Duration{1'000'000};
  const SearchBudget budget(10ms, fake_cpu_clock);
  EXPECT_EQ(result_text("a", "abc", budget), "found");
  fake_cpu_now += 6ms;  // the first search's time
  EXPECT_EQ(result_text("b", "abc", budget), "found");
  fake_cpu_now += 6ms;
  EXPECT_EQ(
      result_text("c", "abc", budget),
      "PatternMatchError_search_CPU_time_limit_of_0.01_s_per_check_exceeded");
  // Another check's budget starts afresh.
  EXPECT_EQ(result_text("c", "abc", SearchBudget(10ms, fake_cpu_clock)),
            "found");
}

// Time in which the thread does not run is not spent: a check that waits
// for the processor, or for anything else, keeps its budget.
TEST(PatternSearchTest, BudgetIgnoresTimeTheThreadDoesNotRun) {
  const SearchBudget budget(50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result_text("a", "abc", budget), "found");
}

TEST(PatternSearchTest, SpentBudgetFailsTheNextSearchAtOnce) {
  const SearchBudget spent(SearchBudget::Duration{0});
  EXPECT_EQ(
      result_text("a", "abc", spent),
      "PatternMatchError_search_CPU_time_limit_of_0_s_per_check_exceeded");
}

TEST(PatternSearchTest, TextThatIsNotUtf8FailsWhenNotVouchedFor) {
  try {
    pattern_found("a.c",
                  "a\xff"
                  "c",
                  false, SearchBudget());
    ADD_FAILURE() << "searched text that is not UTF-8";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(e.kind, "PatternMatchError");
    EXPECT_THAT(e.message, HasSubstr("UTF-8 error"));
  }
}

}  // namespace
}  // namespace corvaned
