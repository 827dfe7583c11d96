#include "corvaned/pattern_search.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "corvaned/check_failure.h"

namespace corvaned {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a search gave: "found", "not found", or the failure's kind.
std::string outcome(
    const std::string& pattern, const std::string& text,
    std::chrono::steady_clock::duration limit = SEARCH_TIME_LIMIT) {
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

// Each "<p>" starts a scan of the rest of the page: without a budget,
// these searches take minutes (quadratic in the page's length).
TEST(PatternSearchTest, SearchThatOutrunsItsBudgetFails) {
  std::string page;
  while (page.size() < 300'000) page += "<p>abc</p> ";
  page += "x";
  for (const std::string pattern :
       {"(<p>[^<]*</p>\\s*)+$", "(*UTF)(<p>[^<]*</p>\\s*)+$"}) {
    try {
      pattern_found(pattern, page, true,
                    SearchBudget(std::chrono::milliseconds(50)));
      ADD_FAILURE() << pattern << " ended within its budget";
    } catch (const CheckFailure& e) {
      EXPECT_EQ(e.kind, "PatternMatchError");
      EXPECT_THAT(e.message,
                  StartsWith("search time limit of 0.05 s per check exceeded "
                             "in '"));
      EXPECT_THAT(e.message, HasSubstr(pattern));
    }
  }
}

TEST(PatternSearchTest, SpentBudgetFailsTheNextSearchAtOnce) {
  const SearchBudget spent(std::chrono::seconds(0));
  try {
    pattern_found("a", "abc", true, spent);
    ADD_FAILURE() << "searched on a spent budget";
  } catch (const CheckFailure& e) {
    EXPECT_EQ(e.kind, "PatternMatchError");
    EXPECT_EQ(e.message, "search time limit of 0 s per check exceeded in 'a'");
  }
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
