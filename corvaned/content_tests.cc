/*
 * Searches a page's text for an entry's patterns and returns one mark per pattern, P for passed or
 * F for failed. page_content_perform_tests sets up the budget and UTF-8 flag that both lists
 * share; mark_list walks a list and found checks each pattern. A malformed list or pattern throws
 * CheckFailure, so no partial marks are returned.
 */
#include "corvaned/content_tests.h"

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "corvaned/failure_words.h"
#include "corvaned/text.h"

namespace corvaned {

namespace {

// Whether the pattern at `index` of `list_name` is found in `text`.
bool found(const Json& pattern, const std::string& list_name, std::size_t index,
           const std::string& text, bool text_is_utf8,
           const SearchBudget& budget) {
  // Counted from one in the message: index 0 holding 5 gives "positive pattern 1 is not a text:
  // 5".
  if (!pattern.is_string()) {
    throw CheckFailure(NON_TEXT_PATTERN,
                       fmt::format("{} pattern {} is not a text: {}", list_name,
                                   index + 1, pattern.dump()));
  }
  return pattern_found(pattern.get_ref<const std::string&>(), text,
                       text_is_utf8, budget);
}

// Appends one mark per pattern of tests[key]: `hit` when found, the other
// mark when not.
void mark_list(const Json& tests, const char* key, char hit, char miss,
               const std::string& text, bool text_is_utf8,
               const SearchBudget& budget, std::string& marks) {
  const auto it = tests.find(key);
  // An absent key adds no marks, but a present null is refused below.
  if (it == tests.end()) return;
  if (!it->is_array()) {
    throw CheckFailure(INVALID_TESTS,
                       fmt::format("\"{}\" is not a list of patterns", key));
  }
  for (std::size_t i = 0; i < it->size(); ++i) {
    marks.push_back(found((*it)[i], key, i, text, text_is_utf8, budget) ? hit
                                                                        : miss);
  }
}

}  // namespace

bool has_content_tests(const Json* tests) {
  if (tests == nullptr || tests->is_null()) return false;
  // Only the outer value counts: {"positive": []} answers true though it holds no pattern.
  if (tests->is_object() || tests->is_array()) return !tests->empty();
  if (tests->is_string()) return !tests->get_ref<const std::string&>().empty();
  if (tests->is_boolean()) return tests->get<bool>();
  if (tests->is_number()) return tests->get<double>() != 0.0;
  return true;
}

Marks page_content_perform_tests(const std::string& text, const Json& tests,
                                 SearchBudget::Duration cpu_time_limit,
                                 SearchBudget::CpuClock cpu_clock) {
  Marks marks;
  // A non-empty array such as ["x"] also ends here, without marks.
  if (!tests.is_object()) return marks;
  const SearchBudget budget(cpu_time_limit, cpu_clock);
  const bool text_is_utf8 = is_valid_utf8(text);
  mark_list(tests, "positive", 'P', 'F', text, text_is_utf8, budget,
            marks.positive);
  // The marks are swapped: a negative pattern that is found gives F.
  mark_list(tests, "negative", 'F', 'P', text, text_is_utf8, budget,
            marks.negative);
  return marks;
}

}  // namespace corvaned
