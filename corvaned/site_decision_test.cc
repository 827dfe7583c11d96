// The site decision as a pure table: what the URL's stored record says,
// the result, and what must come out (events, the record's rc, message and
// "expectedrc"). No Redis, no receiver.
#include "corvaned/site_decision.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvaned/failure_words.h"
#include "corvaned/result_rules.h"

namespace corvaned {
namespace {

using ::testing::ElementsAreArray;

// The three constants build on each other, so they must stay in this order: within one source
// file, namespace-scope objects are initialized from top to bottom.
const std::string URL = "http://a.test/page";
const std::string MESSAGE = URL + " Load time 0.123456 seconds";
// The perf text carries the load time whatever the grade: the case "200 to 500" expects this same
// text with rc 2 that "404 to 200" expects with rc 0.
const std::string DATA = MESSAGE + "|gauge=0.123456;0.0;0.0;0.0;0.0";

// Only the event fields that differ between cases; hostname and object are the same for the whole
// table and are checked apart, in the loop.
struct Event {
  int flags;
  int rc;
  std::string data;
  friend bool operator==(const Event&, const Event&) = default;
  // GoogleTest finds this operator when it prints a mismatch, which then shows the fields and not
  // raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.flags << ", " << e.rc << ", " << e.data << "}";
  }
};

CheckResult result(ReturnCode rc, double seconds = 0.123456) {
  CheckResult r;
  r.url = URL;
  r.start = make_local_time(2024, 3, 1, 12, 0, 5, 250000);
  // The cast truncates, so half a microsecond is added to round to the nearest: 0.123456 * 1e6 may
  // come out just below 123456, and the load time would then no longer match MESSAGE. This rounds
  // correctly only for seconds that are not negative.
  r.end = r.start + std::chrono::microseconds(
                        static_cast<std::int64_t>(seconds * 1e6 + 0.5));
  r.rc = std::move(rc);
  return r;
}

// Takes and returns the result by value, so that helpers can be nested inside a table row. The two
// rows that use it have the F in different marks, and both expect the content failure.
CheckResult with_marks(CheckResult r, Marks m) {
  r.opt = std::move(m);
  return r;
}

CheckResult final_failure(std::string word) {
  CheckResult r = result(std::move(word));
  // This flag is what makes decide_site() leave out the perf event, so a final failure gives one
  // event at a state change and none otherwise.
  r.status = FLAG_SKIP_PERF_EVENT;
  return r;
}

CheckResult with_returncode(CheckResult r, Json code) {
  // The code may be a JSON number or a JSON string: the rows with 301 and "301" both expect the
  // text "301" as the record's expectedrc.
  r.item = make_entry(URL, std::make_shared<const Json>(),
                      std::make_shared<const Json>(std::move(code)));
  return r;
}

// The baseline the site evaluation takes from a stored value: none or an
// empty value is a URL seen for the first time.
Baseline baseline_of(const std::optional<std::string>& stored) {
  // Kind::kFirstSeen comes from this return, as the default of Baseline; from_stored() yields only
  // kText or kDiffersAlways.
  if (!stored || stored->empty()) return {};
  return Baseline::from_stored(read_stored_rc(*stored));
}

TEST(DecideSiteTest, GradingAndStateChanges) {
  // Rows are filled by position, so one that sets expectedrc must also spell out the empty message
  // before it. Left out, the two mean that no message and no expected code may appear in the
  // record.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    CheckResult result;
    std::vector<Event> events;
    std::string rc;
    std::string message = "";
    std::optional<std::string> expectedrc = std::nullopt;
  };
  // Grade and state change are independent. With 200 stored, an answer of 200 where the entry
  // wants 301 is no change, yet its perf event has rc 2; going from 404 to 302 is a change, yet
  // both events have rc 0. The word that is not UTF-8 is repaired in the event only, while the
  // record keeps its raw byte. In the last four rows the stored value yields no rc text, so even a
  // 200 after a stored number 200 counts as a change.
  const std::vector<Case> cases = {
      {"first seen", std::nullopt, result(200), {{0, 0, DATA}}, "200"},
      {"first seen, empty value", "", result(500), {{0, 2, DATA}}, "500"},
      {"first seen, final failure",
       std::nullopt,
       final_failure("Timeout"),
       {},
       "Timeout"},
      {"404 to 200",
       R"({"rc": "404"})",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200"},
      {"200 to 500",
       R"({"rc": "200"})",
       result(500),
       {{1, 2, URL + " Error occurred while loading site: 500"}, {0, 2, DATA}},
       "500"},
      {"same rc, content failure",
       R"({"rc": "200"})",
       with_marks(result(200), {"PF", "P"}),
       {{0, 2, DATA}},
       "200",
       " (content failure)"},
      {"new rc and content failure",
       R"({"rc": "200"})",
       with_marks(result(404), {"P", "F"}),
       {{1, 2,
         URL + " Error occurred while loading site: 404 (content failure)"},
        {0, 2, DATA}},
       "404",
       " (content failure)"},
      {"returncode 301, answer 200",
       R"({"rc": "200"})",
       with_returncode(result(200), 301),
       {{0, 2, DATA}},
       "200",
       "",
       "301"},
      {"returncode \"301\", answer 301",
       R"({"rc": "200"})",
       with_returncode(result(301), "301"),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "301",
       "",
       "301"},
      {"default codes, 301",
       R"({"rc": "301"})",
       result(301),
       {{0, 2, DATA}},
       "301"},
      {"default codes, 302 and 404 are ok",
       R"({"rc": "404"})",
       result(302),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "302"},
      {"final failure, same word",
       R"({"rc": "Timeout"})",
       final_failure("Timeout"),
       {},
       "Timeout"},
      {"final failure, new word",
       R"({"rc": "200"})",
       final_failure("Connection_refused"),
       {{1, 2, URL + " Error occurred while loading site: Connection_refused"}},
       "Connection_refused"},
      {"failure word that is not UTF-8",
       R"({"rc": "200"})",
       final_failure("Bad_\xff_reply"),
       {{1, 2,
         URL + " Error occurred while loading site: Bad_\xef\xbf\xbd_reply"}},
       "Bad_\xff_reply"},
      {"stored rc is a number",
       R"({"rc": 200})",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200"},
      {"stored value is not JSON",
       "{rc: 200",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200"},
      {"stored value is not an object",
       R"(["200"])",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200"},
      {"stored object has no rc",
       R"({"url": "x"})",
       result(200),
       {{1, 0, MESSAGE}, {0, 0, DATA}},
       "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteDecision d =
        decide_site(c.result, baseline_of(c.stored), "websites-test");
    std::vector<Event> events;
    for (const auto& e : d.events) {
      EXPECT_EQ(e.hostname, "websites-test");
      EXPECT_EQ(e.object, "SITE-" + URL);
      events.push_back(
          Event{static_cast<int>(e.flags), static_cast<int>(e.rc), e.data});
    }
    // Compares count and order too: the state-change event must come before the perf event, and an
    // empty expectation passes only when nothing is sent.
    EXPECT_THAT(events, ElementsAreArray(c.events));
    EXPECT_EQ(d.record.rc, c.rc);
    EXPECT_EQ(d.record.message, c.message);
    // An absent expectedrc differs from an empty one, so this also fails when a code appears
    // without an entry that asks for it.
    EXPECT_EQ(d.record.expectedrc, c.expectedrc);
  }
}

// A stored rc `stored` with a state change owed, the event daemon having
// last learned `announced`.
Baseline owed(std::string stored, std::optional<std::string> announced) {
  // Once change_owed is set, decide_site() looks only at announced_rc. The stored text is still
  // given, so that the rows can show that it has no say.
  Baseline b{Baseline::Kind::kText, std::move(stored)};
  b.change_owed = true;
  b.announced_rc = std::move(announced);
  return b;
}

// A state change whose event was dropped stays owed: the next result is
// compared with what the event daemon last learned as well as with the
// stored record.
TEST(DecideSiteTest, OwedStateChangeIsReportedLater) {
  struct Case {
    const char* name;
    Baseline baseline;
    CheckResult result;
    bool state_change;
  };
  // In the first row the record already holds 500, but the daemon last learned 200, so 500 is
  // still a change. With nothing owed, the same 500 against the same record is none.
  const std::vector<Case> cases = {
      {"stored already 500, daemon saw 200", owed("500", "200"), result(500),
       true},
      // The event daemon has 200 already: telling it again is a duplicate.
      {"back to what the daemon saw", owed("500", "200"), result(200), false},
      {"back to what the daemon saw, stored too", owed("200", "200"),
       result(200), false},
      {"daemon's view unknown", owed("500", std::nullopt), result(500), true},
      {"nothing owed", Baseline{Baseline::Kind::kText, "500"}, result(500),
       false},
      {"final failure owed", owed("Timeout", "200"), final_failure("Timeout"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteDecision d = decide_site(c.result, c.baseline, "h");
    EXPECT_EQ(d.state_change, c.state_change);
    // Stops the test before front() is called on an empty vector. A final failure without a state
    // change has no events, so such a row would not fit in this table.
    ASSERT_FALSE(d.events.empty());
    // A state-change event has flags 1 and is sent first, a perf event has flags 0, so the first
    // event alone tells which case it was.
    EXPECT_EQ(d.events.front().flags == 1, c.state_change);
  }
}

// What is remembered after the events: a change stays owed while its event
// is dropped, keeps what the event daemon saw before the first change it
// missed, and is settled once an event goes out or the URL is back where
// the daemon last saw it.
TEST(DecideSiteTest, OwedChangeIsSettledOnlyWhenTheDaemonKnows) {
  // The comparison covers both members, so being settled also requires that announced_rc is empty
  // again, not just that the flag is off.
  const OwedChange settled{};
  struct Case {
    const char* name;
    Baseline baseline;
    CheckResult result;
    OwedChange if_sent;
    OwedChange if_dropped;
  };
  // In the third row the URL went from 200 to 500, which the daemon missed, and now to 404. If
  // this event is dropped as well, 200 must be kept and not 500, or a later return to 200 would be
  // reported as a change. A first-seen URL owes nothing even when it fails, as it is no state
  // change.
  const std::vector<Case> cases = {
      {"a change, nothing owed before",
       Baseline{Baseline::Kind::kText, "200"},
       result(500),
       settled,
       {true, "200"}},
      {"a change from a record that is not a text",
       Baseline{Baseline::Kind::kDiffersAlways, ""},
       result(500),
       settled,
       {true, std::nullopt}},
      {"another change while owed keeps the daemon's view",
       owed("500", "200"),
       result(404),
       settled,
       {true, "200"}},
      {"owed with the daemon's view unknown",
       owed("500", std::nullopt),
       result(500),
       settled,
       {true, std::nullopt}},
      {"back where the daemon saw it", owed("200", "200"), result(200), settled,
       settled},
      {"back where the daemon saw it, the record not", owed("500", "200"),
       result(200), settled, settled},
      {"no change, nothing owed", Baseline{Baseline::Kind::kText, "200"},
       result(200), settled, settled},
      {"first seen", Baseline{}, result(500), settled, settled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteDecision d = decide_site(c.result, c.baseline, "h");
    // decide_site() leaves owed_if_sent at its default, so each row expects it settled; only the
    // dropped side varies.
    EXPECT_EQ(d.owed_if_sent, c.if_sent);
    EXPECT_EQ(d.owed_if_dropped, c.if_dropped);
  }
}

// A SOAP answer is graded against "Success" and reported under its WSDL
// address and operation.
TEST(DecideSiteTest, SoapResultsAreSiteEvents) {
  CheckResult r = result(std::string("Success"), 0.5);
  r.url = "http://s.test/svc?wsdl add";
  // The object and data expected below are built from url, so this longer text must not show up in
  // them.
  r.soap_entry = "SOAPCall http://s.test/svc?wsdl add 1,2";
  const SiteDecision d =
      decide_site(r, Baseline{Baseline::Kind::kText, "Exception"}, "h");
  EXPECT_EQ(d.record.rc, "Success");
  // Must be an assertion that ends the test, since the lines below index both events.
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].flags, 1);
  EXPECT_EQ(d.events[0].rc, 0);
  EXPECT_EQ(d.events[0].object, "SITE-" + r.url);
  EXPECT_EQ(d.events[0].data, r.url + " Load time 0.500000 seconds");
  EXPECT_EQ(d.events[1].flags, 0);
}

// Text of random code points: ASCII (controls, quote and backslash
// included), the rest of the BMP but surrogates, and beyond it.
std::string random_text(std::mt19937_64& rng, std::size_t max_length) {
  // The length counts code points, not bytes; each takes up to four bytes, so a limit of 40 can
  // give 160.
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  // The range is drawn first, with equal odds. A single draw over all code points would hardly
  // ever give ASCII, and with it the quotes, backslashes and controls that need escaping.
  std::uniform_int_distribution<int> plane(0, 2);
  std::uniform_int_distribution<std::uint32_t> ascii(0, 0x7f);
  std::uniform_int_distribution<std::uint32_t> bmp(0x80, 0xffff);
  std::uniform_int_distribution<std::uint32_t> astral(0x10000, 0x10ffff);
  std::string text;
  for (std::size_t n = length(rng); n > 0; --n) {
    std::uint32_t c = 0;
    switch (plane(rng)) {
      case 0:
        c = ascii(rng);
        break;
      case 1:
        // Surrogates have no valid UTF-8 form and could not come back from JSON as they went in.
        // They are about 3 % of the range, so redrawing ends quickly.
        do c = bmp(rng);
        while (c >= 0xd800 && c <= 0xdfff);
        break;
      default:
        c = astral(rng);
    }
    // Encodes the code point as UTF-8 by its size. For example, 0xe9 takes two bytes: 0xe9 >> 6 is
    // 3, giving 0xc3, and the low six bits 0x29 give 0xa9.
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xe0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      text += static_cast<char>(0xf0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return text;
}

// For random results (any Unicode in the URL, the marks and the message of
// a failure word, every kind of failure word, statuses far outside HTTP's,
// times from year 1 to 9999 and elapsed times of either sign), the stored
// line is printable ASCII, parses as JSON with its members in the fixed
// order, and gives every text back as it went in.
TEST(StoredRecordPropertyTest, AsciiJsonInOrderThatRoundTrips) {
  const char* const kinds[] = {"ConnectionError",    "NameResolutionError",
                               "ConnectTimeout",     "ReadTimeout",
                               "SSLError",           "SSLCertVerificationError",
                               "InvalidURL",         "UnsupportedProtocol",
                               "InvalidResponse",    "EmptyResponse",
                               "IncompleteResponse", "ContentDecodingError",
                               "ResponseTooLarge",   "Too many redirects",
                               "MissingLocation",    "InvalidLocation",
                               "InvalidPattern",     "PatternMatchError",
                               "InternalError",      "Exception"};
  const int statuses[] = {0,   -1,  100, 200,     302,    404,
                          500, 599, 999, INT_MAX, INT_MIN};
  // The fixed seed makes a failure repeatable with the same build. Another compiler or library may
  // draw other values, as distributions and the order in which operands are evaluated are not
  // fixed by the standard.
  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<std::size_t> kind(0, std::size(kinds) - 1);
  std::uniform_int_distribution<std::size_t> status(0, std::size(statuses) - 1);
  std::uniform_int_distribution<int> year(1, 9999);
  std::uniform_int_distribution<std::int64_t> micros(
      -10LL * 24 * 3600 * 1000000, 400LL * 24 * 3600 * 1000000);
  const std::vector<std::string> order = {
      "url",     "starttime", "elapsedtime", "rc",
      "message", "positive",  "negative",    "expectedrc"};

  for (int i = 0; i < 2000; ++i) {
    CheckResult r;
    r.url = random_text(rng, 40);
    // The remainder keeps its sign, so the start lies up to a second on either side of 23:59:59;
    // even in year 9999 it does not reach the next year.
    r.start = make_local_time(year(rng), 12, 31, 23, 59, 59) +
              std::chrono::microseconds(micros(rng) % 1000000);
    r.end = r.start + std::chrono::microseconds(micros(rng));
    // Marks go only with a numeric status; a failure word leaves opt unset, hence the check on opt
    // further down.
    if (coin(rng)) {
      r.rc = statuses[status(rng)];
      r.opt = Marks{random_text(rng, 5), random_text(rng, 5)};
    } else {
      r.rc = coin(rng) ? failure_word(kinds[kind(rng)])
                       : failure_word(kinds[kind(rng)], random_text(rng, 30));
    }
    if (coin(rng)) {
      r.item = make_entry(r.url, nullptr,
                          std::make_shared<const Json>(statuses[status(rng)]));
    }
    // The baseline affects only events and what is owed, not the record, so a first-seen one will
    // do for all rounds.
    const std::string line = decide_site(r, Baseline{}, "h").record.to_json();
    SCOPED_TRACE(line);

    for (const char c : line) {
      // Bytes from 0x80 up fail whether char is signed (below the space) or unsigned (above the
      // tilde). DEL, 0x7f, fails as well, so it must be escaped like the other controls.
      ASSERT_TRUE(c >= ' ' && c <= '~') << "byte " << int(c);
    }
    // ordered_json keeps the members as they stand in the line; the plain json type sorts its keys
    // and would hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    // expectedrc is written only when the result has an entry, and it is last in the list, so
    // dropping the eighth name gives the order without it.
    const std::vector<std::string> expected_keys(
        order.begin(), order.begin() + (r.item ? 8 : 7));
    ASSERT_EQ(keys, expected_keys);
    EXPECT_EQ(parsed["url"], r.url);
    EXPECT_EQ(parsed["rc"], rc_text(r));
    if (r.opt) {
      EXPECT_EQ(parsed["positive"], r.opt->positive);
      EXPECT_EQ(parsed["negative"], r.opt->negative);
    }
  }
}

}  // namespace
}  // namespace corvaned
