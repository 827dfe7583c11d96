/*
 * Checks the result rules on results built by hand, with no queue, network or Redis. Tests that
 * need a CheckResult start from page() or soap() and set further fields themselves. Most tests
 * walk a table of cases and print something of the case on a mismatch, so a new case is usually
 * one more row.
 */
#include "corvaned/result_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

TEST(ElapsedTest, NormalFormAndLoadSeconds) {
  struct Case {
    std::int64_t micros;  // end minus start
    Elapsed normal;
    double load;
  };
  // The last row, two days and one microsecond back, shows the rounding: the days go down to -3,
  // and 259200000000 - 172800000001 leaves 86399999999 microseconds, which is 86399 s and 999999.
  const std::vector<Case> cases = {
      {1500000, {0, 1, 500000}, 1.5},
      {75250000, {0, 75, 250000}, 75.25},
      {0, {0, 0, 0}, 0.0},
      // The local clock set back during a check: the days are dropped.
      {-1500000, {-1, 86398, 500000}, 86398.5},
      {-3598000000, {-1, 82802, 0}, 82802.0},
      {86400000000 + 3000000, {1, 3, 0}, 3.0},
      {-172800000000 - 1, {-3, 86399, 999999}, 86399.999999},
  };
  // The rows give only the difference, so one fixed start serves them all; a negative row puts the
  // end before it.
  const LocalTime start = make_local_time(2024, 3, 1, 12, 0, 5, 123456);
  for (const Case& c : cases) {
    const Elapsed e =
        elapsed_of(start, start + std::chrono::microseconds(c.micros));
    EXPECT_EQ(e, c.normal) << c.micros;
    // The load is computed in floating point, so it is compared within a few units in the last
    // place, while the integer parts above must match exactly.
    EXPECT_DOUBLE_EQ(load_seconds(e), c.load) << c.micros;
  }
}

CheckResult page(ReturnCode rc) {
  CheckResult r;
  r.url = "http://a.test/";
  r.rc = std::move(rc);
  return r;
}

// The url differs from soap_entry, so that a rule reading the wrong one of the two fails the
// tests.
CheckResult soap(std::string rc) {
  CheckResult r;
  r.url = "http://s.test/svc?wsdl add";
  r.soap_entry = "SOAPCall http://s.test/svc?wsdl add 1,2";
  r.rc = std::move(rc);
  return r;
}

TEST(ResultRulesTest, AnswerOrFailureByKindAndSoapWord) {
  struct Case {
    CheckResult result;
    bool answer;
    std::string rc;
  };
  const std::vector<Case> cases = {
      {page(200), true, "200"},
      {page(500), true, "500"},
      {page(std::string("Too_many_redirects")), false, "Too_many_redirects"},
      // A page failure word that reads like a number is still a failure.
      {page(std::string("200")), false, "200"},
      {soap("Success"), true, "Success"},
      {soap("Value Error"), false, "Value Error"},
      {soap("Exception"), false, "Exception"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_answer(c.result), c.answer) << c.rc;
    EXPECT_EQ(rc_text(c.result), c.rc);
  }
}

TEST(ResultRulesTest, ResubmissionGoesBackToTheSameCheck) {
  CheckResult p = page(std::string("Timeout"));
  p.tests = std::make_shared<const Json>(Json{{"positive", {"x"}}});
  // The 301 is there to be left behind: without a returncode in the entry, the null check below
  // would prove nothing.
  p.item = make_entry(p.url, p.tests, std::make_shared<const Json>(301));
  // A real token, because two null ones would compare equal even if the retry had dropped it.
  p.in_flight = std::make_shared<const CheckInFlight>();
  const CheckRequest pr = resubmission_of(p);
  EXPECT_EQ(pr.url(), p.url);
  EXPECT_EQ(pr.tests(), p.tests);
  // The retry runs without its entry: nothing of "returncode" reaches it.
  EXPECT_EQ(pr.entry->returncode, nullptr);
  // The retry is still the entry's check: the main loop must not queue the
  // entry beside it.
  EXPECT_EQ(pr.in_flight, p.in_flight);
  EXPECT_EQ(retest_key(p), p.url);

  CheckResult s = soap("Exception");
  s.in_flight = std::make_shared<const CheckInFlight>();
  const CheckRequest sr = resubmission_of(s);
  EXPECT_EQ(sr.url(), s.soap_entry);
  EXPECT_NE(sr.url().find("SOAPCall "), std::string::npos);
  EXPECT_EQ(sr.tests(), nullptr);
  EXPECT_EQ(sr.entry->returncode, nullptr);
  EXPECT_EQ(sr.in_flight, s.in_flight);
  EXPECT_EQ(retest_key(s), s.soap_entry);
}

TEST(ResultRulesTest, ExpectedCodesAndGrade) {
  // An entry with the "returncode" `code`, or without one when it is null.
  auto with_item = [](Json code) {
    // The rc stays 200 whatever `code` is, which shows that the expected codes come from the entry
    // and not from the status received.
    CheckResult r = page(200);
    r.item = make_entry(
        r.url, nullptr,
        code.is_null() ? nullptr : std::make_shared<const Json>(code));
    return r;
  };
  struct Case {
    const char* name;
    CheckResult result;
    std::vector<std::string> codes;
    bool from_entry;
  };
  const std::vector<Case> cases = {
      {"default", page(200), {"200", "302", "404"}, false},
      {"entry without returncode",
       with_item(nullptr),
       {"200", "302", "404"},
       false},
      {"returncode number", with_item(301), {"301"}, true},
      {"returncode text", with_item("30x"), {"30x"}, true},
      {"returncode other", with_item(true), {"true"}, true},
      {"soap", soap("Success"), {"Success"}, false},
  };
  for (const Case& c : cases) {
    const ExpectedCodes e = expected_codes(c.result);
    EXPECT_EQ(e.codes, c.codes) << c.name;
    EXPECT_EQ(e.from_entry, c.from_entry) << c.name;
  }

  const ExpectedCodes defaults = expected_codes(page(200));
  struct Grade {
    std::string rc;
    bool content_failure;
    int severity;
  };
  // The defaults are 200, 302 and 404, so 301 grades 2 although it is a redirect like 302. The
  // last row grades 2 on an expected 200 because a content test failed.
  for (const Grade& g : std::vector<Grade>{{"200", false, 0},
                                           {"302", false, 0},
                                           {"404", false, 0},
                                           {"301", false, 2},
                                           {"500", false, 2},
                                           {"Timeout", false, 2},
                                           {"200", true, 2}}) {
    EXPECT_EQ(site_severity(g.rc, defaults, g.content_failure), g.severity)
        << g.rc << " " << g.content_failure;
  }
}

TEST(ResultRulesTest, ContentFailureIsAnyFMark) {
  CheckResult r = page(200);
  // page() sets no marks, so this covers a result without `opt`, as distinct from the empty marks
  // in the first row below.
  EXPECT_FALSE(has_content_failure(r));
  for (const auto& [marks, failed] :
       std::vector<std::pair<Marks, bool>>{{{"", ""}, false},
                                           {{"PP", "P"}, false},
                                           {{"PF", ""}, true},
                                           {{"", "F"}, true}}) {
    r.opt = marks;
    EXPECT_EQ(has_content_failure(r), failed)
        << marks.positive << "/" << marks.negative;
  }
}

}  // namespace
}  // namespace corvaned
