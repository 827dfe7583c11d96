// The result stage's rules for reading a result, in one place for page and
// SOAP results alike: whether it is an answer, its rc text, how it is
// resubmitted, which retest entry it counts against, its elapsed time and
// its grade.
//
// A page result answers when its rc is an HTTP status (any status, 5xx
// included) and fails when its rc is a failure word. A SOAP result answers
// when its rc is "Success"; "Value Error" and "Exception" are its failure
// words. A SOAP failure is resubmitted with the whole entry text, so that
// it goes back to the SOAP check and not to the page check.
//
// Everything here is pure and may be called from any thread.
#ifndef CORVANED_RESULT_RULES_H_
#define CORVANED_RESULT_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvaned/records.h"

namespace corvaned {

// Whether the site answered (true) or failed (false).
bool is_answer(const CheckResult& result);

// The rc as text: a status in decimal digits, a word unchanged.
std::string rc_text(const CheckResult& result);

// The request that tries a failed result again: a page's url and tests, or
// a SOAP result's entry text; never a check-list entry. It keeps the
// result's in_flight token: a retry is part of its entry's check.
CheckRequest resubmission_of(const CheckResult& result);

// The retest-table key: the page's url, or the SOAP entry text (two SOAP
// entries that differ only in their arguments are different checks).
const std::string& retest_key(const CheckResult& result);

// `end` minus `start` in normal form: signed whole days, seconds 0..86399,
// microseconds 0..999999, adding up to the difference.
struct Elapsed {
  std::int64_t days = 0;
  int seconds = 0;
  int microseconds = 0;
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};
Elapsed elapsed_of(LocalTime start, LocalTime end);

// The seconds and microseconds of `e` as seconds; the days are dropped, so
// a clock set back by 1.5 s during a check gives 86398.5.
double load_seconds(const Elapsed& e);

// The codes a result's rc text is graded against: "Success" for SOAP
// results; the text of the entry's "returncode" when the result carries an
// entry with that key (then `from_entry` is set); "200", "302" and "404"
// otherwise.
struct ExpectedCodes {
  std::vector<std::string> codes;
  bool from_entry = false;
};
ExpectedCodes expected_codes(const CheckResult& result);

// The text of a "returncode" value: a whole number in decimal, a text
// unchanged, anything else as its compact JSON text.
std::string returncode_text(const Json& value);

// Whether any content-test mark is "F".
bool has_content_failure(const CheckResult& result);

// 0 when `rc` is among the expected codes and no content test failed, 2
// otherwise; a site is never graded 1.
int site_severity(const std::string& rc, const ExpectedCodes& expected,
                  bool content_failure);

}  // namespace corvaned

#endif  // CORVANED_RESULT_RULES_H_
