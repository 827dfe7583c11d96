// A page check's content tests: the patterns that a page's text must and
// must not hold, searched for in one go and marked one by one.
//
// Thread safety: pure functions of their arguments; any number of threads
// may call them at once. Patterns are searched as pattern_search.h says (a
// compiled-pattern cache per thread). Nothing here logs.
#ifndef CORVANED_CONTENT_TESTS_H_
#define CORVANED_CONTENT_TESTS_H_

#include <string>

#include "corvaned/check_failure.h"
#include "corvaned/pattern_search.h"
#include "corvaned/records.h"

namespace corvaned {

// Whether `tests` asks for content tests: not null, not JSON null, and not
// an empty object, array or text, false or 0.
bool has_content_tests(const Json* tests);

// Searches `text` for each "positive" pattern, then each "negative" one,
// and returns one mark per pattern; all the searches together may take
// `cpu_time_limit` of the calling thread's CPU time, as `cpu_clock` reads
// it (tests pass a clock of their own). Patterns are searched as
// pattern_search.h says. Throws CheckFailure when a pattern is not a text
// ("NonTextPattern"), a list is not a list ("InvalidTests"), PCRE2 rejects a
// pattern ("InvalidPattern") or a search fails ("PatternMatchError"): one that
// reaches a limit of PCRE2's, or runs out of CPU time (one text, whichever
// pattern it was). Tests that are not an object hold neither list and give
// empty marks.
Marks page_content_perform_tests(
    const std::string& text, const Json& tests,
    SearchBudget::Duration cpu_time_limit = SEARCH_CPU_TIME_LIMIT,
    SearchBudget::CpuClock cpu_clock = SearchBudget::thread_cpu_time);

}  // namespace corvaned

#endif  // CORVANED_CONTENT_TESTS_H_
