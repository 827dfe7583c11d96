/*
 * Turns a finished CheckResult into what the result stage acts on: a retry request, a retest key,
 * a duration and a grade. Where page and SOAP results differ, the code asks is_soap() first and
 * reads soap_entry or url accordingly. For a grade, expected_codes and has_content_failure each
 * read the result, and site_severity combines what they found with the rc text.
 */
#include "corvaned/result_rules.h"

#include <algorithm>

namespace corvaned {
namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1000000;
constexpr std::int64_t MICROS_PER_DAY = 86400 * MICROS_PER_SECOND;

// Division that rounds toward minus infinity, for the days of a negative
// difference.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division drops the fraction, so with a remainder and unlike signs the quotient is one too
  // high: -1500000 over a day gives 0, corrected to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

bool is_answer(const CheckResult& result) {
  if (result.is_soap()) {
    const auto* word = std::get_if<std::string>(&result.rc);
    return word != nullptr && *word == SOAP_SUCCESS;
  }
  return std::holds_alternative<int>(result.rc);
}

std::string rc_text(const CheckResult& result) {
  if (const auto* status = std::get_if<int>(&result.rc)) {
    return std::to_string(*status);
  }
  return std::get<std::string>(result.rc);
}

CheckRequest resubmission_of(const CheckResult& result) {
  // The retry is part of the entry's check: it keeps the entry's token.
  if (result.is_soap()) {
    return CheckRequest{make_entry(result.soap_entry), result.in_flight};
  }
  return CheckRequest{make_entry(result.url, result.tests), result.in_flight};
}

// The reference points into `result`, so it is good only while that object lives.
const std::string& retest_key(const CheckResult& result) {
  return result.is_soap() ? result.soap_entry : result.url;
}

Elapsed elapsed_of(LocalTime start, LocalTime end) {
  const std::int64_t diff = (end - start).count();
  const std::int64_t days = floor_div(diff, MICROS_PER_DAY);
  // Because the days were rounded down, the rest is at least 0 and under one day even for a
  // negative difference, so both parts below are non-negative and fit an int.
  const std::int64_t rest = diff - days * MICROS_PER_DAY;
  return Elapsed{days, static_cast<int>(rest / MICROS_PER_SECOND),
                 static_cast<int>(rest % MICROS_PER_SECOND)};
}

double load_seconds(const Elapsed& e) {
  return static_cast<double>(e.seconds) +
         static_cast<double>(e.microseconds) / 1e6;
}

std::string returncode_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

ExpectedCodes expected_codes(const CheckResult& result) {
  if (result.is_soap()) return ExpectedCodes{{SOAP_SUCCESS}, false};
  if (result.item && result.item->returncode) {
    return ExpectedCodes{{returncode_text(*result.item->returncode)}, true};
  }
  return ExpectedCodes{{"200", "302", "404"}, false};
}

bool has_content_failure(const CheckResult& result) {
  if (!result.opt) return false;
  return result.opt->positive.find('F') != std::string::npos ||
         result.opt->negative.find('F') != std::string::npos;
}

int site_severity(const std::string& rc, const ExpectedCodes& expected,
                  bool content_failure) {
  // Codes match as whole texts: an expected "30x" is no pattern and does not match "301".
  const bool expected_rc =
      std::find(expected.codes.begin(), expected.codes.end(), rc) !=
      expected.codes.end();
  return (expected_rc && !content_failure) ? SEVERITY_OK : SEVERITY_CRIT;
}

}  // namespace corvaned
