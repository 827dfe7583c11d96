/*
 * Pins the record's text formats byte for byte, and the outcome of reading an rc from good and bad
 * stored values. Most tests walk a table of inputs and expected results, so a new case is one more
 * row. A failure here means that newly written records would differ from those already stored.
 */
#include "corvaned/last_check_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvaned {
namespace {

TEST(JsonStringTest, EscapesToPureAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ~ text", R"("plain ~ text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"/", R"("/")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      // Bytes that are not UTF-8 can't be carried; each becomes U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_string(in), out) << out;
}

TEST(FormatTest, StartTime) {
  EXPECT_EQ(format_starttime(make_local_time(2024, 3, 1, 12, 0, 5, 123456)),
            "2024-03-01T12:00:05.123456");
  EXPECT_EQ(format_starttime(make_local_time(2024, 3, 1, 12, 0, 5)),
            "2024-03-01T12:00:05");
  // A three-digit year and a single microsecond show the zero padding at both ends.
  EXPECT_EQ(format_starttime(make_local_time(999, 12, 31, 23, 59, 59, 1)),
            "0999-12-31T23:59:59.000001");
}

TEST(FormatTest, ElapsedTime) {
  // Negative spans borrow a whole day: -1.5 seconds is -86400 + 86398.5, hence days -1, seconds
  // 86398 and microseconds 500000.
  const std::vector<std::pair<Elapsed, std::string>> cases = {
      {{0, 1, 500000}, "0:00:01.500000"},
      {{0, 2, 0}, "0:00:02"},
      {{0, 75, 250000}, "0:01:15.250000"},
      {{0, 3603, 0}, "1:00:03"},
      {{0, 86399, 999999}, "23:59:59.999999"},
      {{-1, 82802, 0}, "-1 day, 23:00:02"},
      {{-1, 86398, 500000}, "-1 day, 23:59:58.500000"},
      {{1, 0, 0}, "1 day, 0:00:00"},
      {{2, 5, 0}, "2 days, 0:00:05"},
      {{-2, 0, 7}, "-2 days, 0:00:00.000007"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(format_elapsed(e), text);
}

TEST(LastCheckRecordTest, ByteExactText) {
  LastCheckRecord r{"http://a.test/\xc3\xa9\x7f",
                    "2024-03-01T12:00:05",
                    "0:01:15.250000",
                    "200",
                    " (content failure)",
                    "PPF",
                    "",
                    std::nullopt};
  // The x delimiter is needed because the message value itself contains a parenthesis followed by
  // a quote, which would end a plain raw string. The two bytes of the accented letter come out as
  // one escape, and the empty negative is still written.
  EXPECT_EQ(r.to_json(),
            R"x({"url": "http://a.test/\u00e9\u007f", )x"
            R"x("starttime": "2024-03-01T12:00:05", )x"
            R"x("elapsedtime": "0:01:15.250000", "rc": "200", )x"
            R"x("message": " (content failure)", "positive": "PPF", )x"
            R"x("negative": ""})x");
  r.expectedrc = "301";
  const std::string with = r.to_json();
  // Only the tail is compared: setting expectedrc must add a member after negative, and the part
  // before it is covered above.
  EXPECT_EQ(with.substr(with.find(R"(, "negative")")),
            R"(, "negative": "", "expectedrc": ["301"]})");
}

// What the state-change test reads from a stored value.
TEST(StoredRcTest, ReadsTheRcOrSaysWhyNot) {
  using Kind = StoredRc::Kind;
  struct Case {
    const char* value;
    Kind kind;
    std::string rc;
  };
  // An empty string is still text, while a number or null is not. A bare string or a list is valid
  // JSON but no record, so it counts as malformed, like broken syntax.
  const std::vector<Case> cases = {
      {R"({"rc": "200"})", Kind::kText, "200"},
      {R"({"url": "x", "rc": "Timeout", "message": ""})", Kind::kText,
       "Timeout"},
      {R"({"rc": ""})", Kind::kText, ""},
      {R"({"rc": 200})", Kind::kNotText, ""},
      {R"({"rc": null})", Kind::kNotText, ""},
      {"{rc: 200", Kind::kMalformed, ""},
      {R"(["200"])", Kind::kMalformed, ""},
      {R"({"url": "x"})", Kind::kMalformed, ""},
      {R"("200")", Kind::kMalformed, ""},
  };
  for (const Case& c : cases) {
    const StoredRc stored = read_stored_rc(c.value);
    EXPECT_EQ(stored.kind, c.kind) << c.value;
    // Outside kText the rc must stay empty, so no partial value leaks out.
    EXPECT_EQ(stored.rc, c.rc) << c.value;
  }
}

}  // namespace
}  // namespace corvaned
