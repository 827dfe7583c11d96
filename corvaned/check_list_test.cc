/*
 * Loads documents written into a temporary directory of each test's own and checks either the
 * resulting CheckList or the exact text of the CheckListError. Many tests go through read_text,
 * which writes list.json and loads it, or through error_of, which wraps read_text and turns the
 * exception into its message. Parameterised tables cover refused documents, accepted thresholds
 * and hostname kinds. The last test replays stored fuzz inputs and compares each outcome with a
 * separate reading of the same bytes.
 */
#include "corvaned/check_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/check_list_oracle.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/temp_dir.h"

namespace corvaned {
namespace {

using corvane_test::ScopedTempDir;

// Writes `text` as the check-list file and reads it as an iteration does.
CheckList read_text(const ScopedTempDir& dir, const std::string& text) {
  // The name is always list.json, so a second call with the same directory replaces the document,
  // and tests that expect a path in a message can rebuild it with dir.file("list.json").
  return load_maskel_file(dir.write("list.json", text));
}

// The message of the CheckListError that reading `text` raises.
std::string error_of(const ScopedTempDir& dir, const std::string& text) {
  // Only CheckListError is turned into a message. Any other exception leaves this function and
  // fails the calling test.
  try {
    read_text(dir, text);
  } catch (const CheckListError& e) {
    return e.what();
  }
  // Reached only when loading succeeded. The failure is recorded without throwing, and the empty
  // string then lets the caller's own comparison run and fail too.
  ADD_FAILURE() << "accepted: " << text;
  return {};
}

TEST(LoadMaskelFileTest, UnusableFilesFailWithTheLoaderMessage) {
  ScopedTempDir dir;
  // Made before the loop because the table's "a-directory" row has no contents to write: its path
  // must already exist as a directory, while that of "missing" must not exist.
  std::filesystem::create_directory(dir.file("a-directory"));
  struct Case {
    const char* name;
    const char* contents;  // nullptr: the file is not made
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"a-directory", nullptr},
      {"empty", ""},
      {"blank", " \n\t"},
      {"half-written", R"({"urls": [{"url": "http://a/", "te)"},
      {"trailing-garbage", R"({"urls": []} x)"},
      {"not-json", "urls = []"},
      {"comment", "// list\n{\"urls\": []}"},
      {"single-quotes", "{'urls': []}"},
      {"nan-literal", R"({"urls": [], "responsetime_warn": NaN})"},
      {"bad-utf8-in-text", "{\"urls\": [], \"hostname\": \"\xff\xfe\"}"},
  };
  for (const Case& c : cases) {
    // Rows with null contents keep this bare path. The others replace it with the path of the file
    // just written.
    std::string path = dir.file(c.name);
    if (c.contents != nullptr) path = dir.write(c.name, c.contents);
    // The try block sits inside the loop, so a row that is wrongly accepted is reported by name
    // and the remaining rows still run.
    try {
      load_maskel_file(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const CheckListError& e) {
      // Both sides are C strings, so STREQ is needed to compare their characters; EXPECT_EQ would
      // compare addresses. The whole message must match, so it carries no path.
      EXPECT_STREQ(e.what(), LOAD_FAILURE_MESSAGE) << c.name;
    }
  }
}

// A FIFO is refused without waiting for a writer: opening one for reading
// would block the main loop until a writer came, for ever if none does.
// Should the loader block all the same, a writer set up here lets it go
// after a while, so that the test fails instead of hanging.
TEST(LoadMaskelFileTest, FifoIsRefusedWithoutBlocking) {
  ScopedTempDir dir;
  const std::string fifo = dir.file("list.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The load runs on its own thread so that this one can time it. The explicit async policy
  // matters: a deferred task would not start until get(), and wait_for would report "deferred"
  // instead of a timeout. The lambda borrows `fifo`, which outlives the future because it is
  // declared earlier.
  auto loading = std::async(std::launch::async, [&]() -> std::string {
    try {
      load_maskel_file(fifo);
      return "accepted";
    } catch (const CheckListError& e) {
      return e.what();
    }
  });
  // The ten seconds are only an upper bound; wait_for returns as soon as the loader finishes.
  const bool blocked =
      loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout;
  if (blocked) {
    // Opening the write end releases a reader that is stuck in open(), and closing it at once
    // gives that reader end-of-file. Without this, get() below would wait for ever.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
  }
  // EXPECT rather than ASSERT, so that the loader's result is still collected and compared after a
  // timeout.
  EXPECT_FALSE(blocked) << "the loader waited for a writer";
  EXPECT_EQ(loading.get(), LOAD_FAILURE_MESSAGE);
}

TEST(LoadMaskelFileTest, NulByteAfterTheDocumentIsRejected) {
  ScopedTempDir dir;
  // The explicit length keeps the NUL: the JSON text is 12 bytes and the NUL is the 13th. Built
  // without a length, the string would stop before it and hold a valid document.
  const std::string path =
      dir.write("nul.json", std::string("{\"urls\": []}\0", 13));
  EXPECT_THROW(load_maskel_file(path), CheckListError);
}

// One path gets three contents in turn, giving 0 requests, then 1, then an error. A result cached
// by path would repeat the first answer.
TEST(LoadMaskelFileTest, ReadsTheFileAgainAtEveryCall) {
  ScopedTempDir dir;
  const std::string path = dir.write("list.json", R"({"urls": []})");
  EXPECT_EQ(load_maskel_file(path).requests.size(), 0u);
  dir.write("list.json", R"({"urls": [{"url": "a", "tests": null}]})");
  EXPECT_EQ(load_maskel_file(path).requests.size(), 1u);
  dir.write("list.json", "{");
  EXPECT_THROW(load_maskel_file(path), CheckListError);
}

// The text and message are std::string because some rows build them from long runs of one
// character. The message leaves out the path, which is known only once the test has made its
// directory.
struct InvalidCase {
  const char* name;
  std::string text;
  // What follows "<path>: " in the message.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter,
// instead of a dump of the object's bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidCheckListTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidCheckListTest, NamesTheFileAndThePlace) {
  ScopedTempDir dir;
  // The expected path comes from the same directory object that error_of writes into, so the whole
  // message can be compared, not just its tail.
  const std::string expected =
      dir.file("list.json") + ": " + GetParam().message;
  EXPECT_EQ(error_of(dir, GetParam().text), expected);
}

// The brackets balance, so the text is valid JSON and only its depth can get it refused: 100000
// arrays inside the top-level object, "urls" and the entry make 100003 levels.
const std::string DEEP_TESTS = R"({"urls": [{"url": "u", "tests": )" +
                               std::string(100000, '[') +
                               std::string(100000, ']') + "}]}";

// Places in messages count from zero, so the fourth entry is urls[3]; the three before it hold
// null, {} and "" as "tests", which shows that an empty value is not a missing one. The
// hexadecimal and "nan" rows matter because strtod-style parsing would accept both. In the
// long-text row, 500 letters are reported as the first 60 followed by "...".
INSTANTIATE_TEST_SUITE_P(
    Table, InvalidCheckListTest,
    ::testing::Values(
        InvalidCase{"TopLevelArray", R"([{"urls": []}])",
                    "the top level is not an object"},
        InvalidCase{"TopLevelNumber", "3", "the top level is not an object"},
        InvalidCase{"NoUrls", R"({"hostname": "h"})", R"(missing "urls")"},
        InvalidCase{"UrlsObject", R"({"urls": {"url": "a", "tests": null}})",
                    R"("urls" is not an array)"},
        InvalidCase{"UrlsNull", R"({"urls": null})",
                    R"("urls" is not an array)"},
        InvalidCase{"UrlsText", R"({"urls": "http://a/"})",
                    R"("urls" is not an array)"},
        InvalidCase{"EntryNotObject",
                    R"({"urls": [{"url": "a", "tests": null}, "b"]})",
                    "urls[1]: not an object"},
        InvalidCase{"EntryNull", R"({"urls": [null]})",
                    "urls[0]: not an object"},
        InvalidCase{"EntryWithoutUrl", R"({"urls": [{"tests": null}]})",
                    R"(urls[0]: missing "url")"},
        InvalidCase{"FourthEntryWithoutTests",
                    R"({"urls": [{"url": "a", "tests": null},
                                 {"url": "b", "tests": {}},
                                 {"url": "c", "tests": ""},
                                 {"url": "d"}]})",
                    R"(urls[3]: missing "tests")"},
        InvalidCase{"UrlNotText", R"({"urls": [{"url": 5, "tests": null}]})",
                    R"(urls[0]: "url" is not a text)"},
        InvalidCase{"WarnNull", R"({"urls": [], "responsetime_warn": null})",
                    R"("responsetime_warn": null is not a number)"},
        InvalidCase{"WarnLetters",
                    R"({"urls": [], "responsetime_warn": "abc"})",
                    R"("responsetime_warn": "abc" is not a number)"},
        InvalidCase{"WarnEmptyText", R"({"urls": [], "responsetime_warn": ""})",
                    R"("responsetime_warn": "" is not a number)"},
        InvalidCase{"WarnTrailingLetters",
                    R"({"urls": [], "responsetime_warn": "0.5s"})",
                    R"("responsetime_warn": "0.5s" is not a number)"},
        InvalidCase{"WarnHexadecimal",
                    R"({"urls": [], "responsetime_warn": "0x1"})",
                    R"("responsetime_warn": "0x1" is not a number)"},
        InvalidCase{"WarnNan", R"({"urls": [], "responsetime_warn": "nan"})",
                    R"("responsetime_warn": "nan" is not a number)"},
        InvalidCase{"CritArray", R"({"urls": [], "responsetime_crit": [1.5]})",
                    R"("responsetime_crit": an array is not a number)"},
        InvalidCase{"CritObject",
                    R"({"urls": [], "responsetime_crit": {"v": 1}})",
                    R"("responsetime_crit": an object is not a number)"},
        // A long bad value is cut short in the message.
        InvalidCase{"CritLongText",
                    R"({"urls": [], "responsetime_crit": ")" +
                        std::string(500, 'z') + R"("})",
                    R"("responsetime_crit": ")" + std::string(60, 'z') +
                        R"(..." is not a number)"},
        // Deep nesting would overflow the stack of whoever later copies or
        // prints the value; it is refused while loading.
        InvalidCase{"DeeplyNestedHostname",
                    R"({"urls": [], "hostname": )" + std::string(100000, '[') +
                        std::string(100000, ']') + "}",
                    "nested deeper than 64 levels"},
        InvalidCase{"DeeplyNestedTests", DEEP_TESTS,
                    "nested deeper than 64 levels"}),
    [](const ::testing::TestParamInfo<InvalidCase>& param_info) {
      // These names become the ends of the test names, so each must be unique in the table and
      // hold only letters and digits, or GoogleTest rejects it.
      return std::string(param_info.param.name);
    });

TEST(CheckListTest, NestingUpToTheLimitIsAccepted) {
  ScopedTempDir dir;
  // The top-level object and "urls" and the entry are three levels.
  const int tests_depth = MAX_CHECK_LIST_NESTING - 3;
  // 61 arrays plus the three outer levels make exactly 64, the deepest nesting accepted.
  const CheckList list =
      read_text(dir, R"({"urls": [{"url": "u", "tests": )" +
                         std::string(tests_depth, '[') +
                         std::string(tests_depth, ']') + "}]}");
  ASSERT_EQ(list.requests.size(), 1u);
  // One more bracket on each side gives 65 levels. The path comes first in the message, hence the
  // substring match.
  EXPECT_THAT(error_of(dir, R"({"urls": [{"url": "u", "tests": )" +
                                std::string(tests_depth + 1, '[') +
                                std::string(tests_depth + 1, ']') + "}]}"),
              ::testing::HasSubstr("nested deeper"));
}

TEST(CheckListTest, RequestsFollowTheArrayOrderAndHoldTheirEntries) {
  ScopedTempDir dir;
  const std::string text = R"({"urls": [
        {"url": "http://a/", "tests": {"positive": ["x"]}, "returncode": 404},
        {"url": "http://b/", "tests": null},
        {"url": "http://a/", "tests": {}}]})";
  // The reference values come from parsing the same text whole, independently of the loader.
  const Json urls = Json::parse(text).at("urls");
  const CheckList list = read_text(dir, text);
  // Fatal on a mismatch, since the loop below indexes three requests.
  ASSERT_EQ(list.requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const CheckRequest& request = list.requests[i];
    EXPECT_EQ(request.url(), urls[i].at("url"));
    EXPECT_EQ(*request.tests(), urls[i].at("tests"));
    // Each request holds its own entry: none keeps another's alive.
    EXPECT_EQ(request.entry.use_count(), 1);
  }
  // Checked before the dereference below. An entry without "returncode" holds a null pointer, as
  // the second one shows, whereas a "tests" of null is a real JSON value.
  ASSERT_NE(list.requests[0].entry->returncode, nullptr);
  EXPECT_EQ(*list.requests[0].entry->returncode, 404);
  EXPECT_EQ(list.requests[1].entry->returncode, nullptr);
}

// A key that the daemon does not read is walked through, whatever it
// holds, and changes nothing of what it does read.
TEST(CheckListTest, OtherEntryKeysAreReadPast) {
  ScopedTempDir dir;
  // The "nested" object has "url" and "tests" keys of its own, one level too deep to count as the
  // entry's. The returncode must stay the text "302" and not become a number.
  const CheckList list = read_text(dir, R"({"urls": [{
      "owner": "ops", "weights": [1, 2.5, null], "nested": {"url": 5,
      "tests": [{"returncode": 1}]}, "url": "http://a/", "tests": null,
      "returncode": "302", "after": {"k": [true]}}]})");
  ASSERT_EQ(list.requests.size(), 1u);
  const CheckEntry& entry = *list.requests[0].entry;
  EXPECT_EQ(entry.url, "http://a/");
  EXPECT_TRUE(entry.tests->is_null());
  ASSERT_NE(entry.returncode, nullptr);
  EXPECT_EQ(*entry.returncode, "302");
}

// As the JSON parser reads a document: a key given twice counts with its
// last value, at the top level and in an entry alike.
TEST(CheckListTest, KeyGivenTwiceCountsWithItsLastValue) {
  ScopedTempDir dir;
  // Several of the earlier values would be refused on their own: "urls" as a text, "url" as 1 and
  // a threshold of "bad". The document loads only if values are judged after the last one is
  // known.
  const CheckList list = read_text(dir, R"({
      "urls": "not yet", "hostname": "old", "hostname": "web-2",
      "urls": [{"url": 1, "tests": [], "url": "http://a/", "tests": {"x": 1},
                "returncode": 200, "returncode": "404"}],
      "responsetime_warn": "bad", "responsetime_warn": 2})");
  // An empty optional compares unequal to a value, so a missing hostname fails here without being
  // dereferenced.
  EXPECT_EQ(list.hostname, "web-2");
  EXPECT_EQ(list.responsetime_warn, 2.0);
  ASSERT_EQ(list.requests.size(), 1u);
  const CheckEntry& entry = *list.requests[0].entry;
  EXPECT_EQ(entry.url, "http://a/");
  EXPECT_EQ(*entry.tests, Json::parse(R"({"x": 1})"));
  EXPECT_EQ(*entry.returncode, "404");

  // The first "urls" has an entry whose last "url" is an array, an error in itself, but that list
  // is replaced twice. Only [7] counts, so the message is about its number.
  ScopedTempDir other;
  EXPECT_EQ(error_of(other, R"({"urls": [{"url": "http://a/", "tests": null,
                                           "url": ["http://a/"]}],
                                "urls": [], "urls": [7]})"),
            other.file("list.json") + ": urls[0]: not an object");
}

// A long list repeats a few "tests" and "returncode" values: entries whose
// values are the same share one, and values that differ only in how a
// number is written stay apart.
TEST(CheckListTest, EntriesShareEqualValues) {
  ScopedTempDir dir;
  const CheckList list = read_text(dir, R"({"urls": [
      {"url": "a", "tests": {"positive": ["x"]}, "returncode": 301},
      {"url": "b", "tests": {"positive": ["x"]}, "returncode": 301},
      {"url": "c", "tests": {"positive": ["y"]}, "returncode": 301.0},
      {"url": "d", "tests": {"n": 0.0}}, {"url": "e", "tests": {"n": -0.0}},
      {"url": "f", "tests": {"n": 0}}]})");
  ASSERT_EQ(list.requests.size(), 6u);
  const auto& r = list.requests;
  // tests() and returncode are pointers, so these comparisons ask whether two entries share one
  // object, not whether the values are equal.
  EXPECT_EQ(r[0].tests(), r[1].tests());
  EXPECT_EQ(r[0].entry->returncode, r[1].entry->returncode);
  EXPECT_NE(r[0].tests(), r[2].tests());
  // 301 and 301.0 are equal as JSON values, so sharing based on plain equality would merge them
  // and lose how the second was written.
  EXPECT_NE(r[0].entry->returncode, r[2].entry->returncode);
  EXPECT_EQ(r[2].entry->returncode->dump(), "301.0");
  // 0.0, -0.0 and 0 also compare equal, so the dumped text is what proves that each kept its own
  // form.
  EXPECT_EQ(r[3].tests()->dump(), R"({"n":0.0})");
  EXPECT_EQ(r[4].tests()->dump(), R"({"n":-0.0})");
  EXPECT_EQ(r[5].tests()->dump(), R"({"n":0})");
}

TEST(CheckListTest, EmptyTestsValuesAreAccepted) {
  ScopedTempDir dir;
  // These are six kinds of value for which has_content_tests answers false. Loading must still
  // keep a request for each.
  const CheckList list = read_text(dir, R"({"urls": [
      {"url": "a", "tests": null}, {"url": "b", "tests": {}},
      {"url": "c", "tests": []}, {"url": "d", "tests": ""},
      {"url": "e", "tests": false}, {"url": "f", "tests": 0}]})");
  ASSERT_EQ(list.requests.size(), 6u);
  EXPECT_TRUE(list.requests[0].tests()->is_null());
  EXPECT_EQ(*list.requests[5].tests(), 0);
}

TEST(CheckListTest, EmptyUrlsGivesNoRequestsAndNoOverrides) {
  ScopedTempDir dir;
  // Absent keys leave the optionals empty, which a caller can tell apart from a threshold of 0 or
  // an empty hostname.
  const CheckList list = read_text(dir, R"({"urls": [], "other": 1})");
  EXPECT_TRUE(list.requests.empty());
  EXPECT_FALSE(list.hostname.has_value());
  EXPECT_FALSE(list.responsetime_warn.has_value());
  EXPECT_FALSE(list.responsetime_crit.has_value());
}

// `json` is pasted into the document as it stands, so a row that tests a text carries its own
// quotes: "0.5" gives a JSON number, R"("0.5")" a JSON text.
struct ThresholdCase {
  const char* json;
  double value;
};

class ThresholdTest : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, ReadsAsFloatingPoint) {
  ScopedTempDir dir;
  const std::string value = GetParam().json;
  // The same value goes under both keys, so each row checks that the two thresholds are read
  // alike.
  const CheckList list =
      read_text(dir, R"({"urls": [], "responsetime_warn": )" + value +
                         R"(, "responsetime_crit": )" + value + "}");
  ASSERT_TRUE(list.responsetime_warn.has_value());
  ASSERT_TRUE(list.responsetime_crit.has_value());
  EXPECT_DOUBLE_EQ(*list.responsetime_warn, GetParam().value);
  EXPECT_DOUBLE_EQ(*list.responsetime_crit, GetParam().value);
}

// Texts may have spaces around the number or a plus sign. "1e-400" is too small for a double and
// reads as 0.0 instead of failing. Infinity is accepted, unlike NaN, because it still orders
// against other numbers. Booleans count as 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ThresholdTest,
    ::testing::Values(
        ThresholdCase{"0.5", 0.5}, ThresholdCase{"2", 2.0},
        ThresholdCase{"-1.5", -1.5}, ThresholdCase{R"("0.5")", 0.5},
        ThresholdCase{R"(" 0.5 ")", 0.5}, ThresholdCase{R"("1e-1")", 0.1},
        ThresholdCase{R"("+3")", 3.0}, ThresholdCase{R"("1e-400")", 0.0},
        ThresholdCase{R"("inf")", std::numeric_limits<double>::infinity()},
        ThresholdCase{"true", 1.0}, ThresholdCase{"false", 0.0}));

struct HostnameCase {
  const char* json;
  const char* text;
};

class HostnameTest : public ::testing::TestWithParam<HostnameCase> {};

TEST_P(HostnameTest, IsTakenAsText) {
  ScopedTempDir dir;
  const CheckList list = read_text(
      dir, std::string(R"({"urls": [], "hostname": )") + GetParam().json + "}");
  EXPECT_EQ(list.hostname, GetParam().text);
}

// A value that is not a text becomes its compact JSON form, so the space in ["a", 1] disappears
// and null gives the word "null", not an absent hostname. A text is kept as it is, spaces
// included, with escapes decoded to UTF-8. An empty text still counts as present.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HostnameTest,
    ::testing::Values(HostnameCase{R"("web-1")", "web-1"},
                      HostnameCase{R"("")", ""},
                      HostnameCase{R"(" spaced ")", " spaced "},
                      HostnameCase{R"("h\u00e9")", "h\xc3\xa9"},
                      HostnameCase{"42", "42"}, HostnameCase{"true", "true"},
                      HostnameCase{"null", "null"},
                      HostnameCase{R"(["a", 1])", R"(["a",1])"}));

// Every input kept from fuzzing, and the seeds, go through the reader
// again: each either reads or fails with CheckListError, nothing else, and
// agrees with the JSON parser's reading of the whole document.
TEST(CheckListTest, FuzzInputsEndInResultOrCheckListError) {
  const std::vector<corvane_test::FuzzInput> inputs =
      corvane_test::fuzz_inputs("check_list");
  // With no inputs the loop would check nothing and the test would pass.
  ASSERT_FALSE(inputs.empty());
  for (const corvane_test::FuzzInput& input : inputs) {
    // Binary mode keeps the bytes unchanged, so the comparison sees what the loader sees.
    std::ifstream file(input.path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file),
                           std::istreambuf_iterator<char>()};
    try {
      const CheckList list = load_maskel_file(input.path);
      // An empty result means agreement. A successful load passes its list; a refused one passes
      // null and the error's message, so wrong refusals are caught as well as wrong values.
      EXPECT_EQ(corvane_test::differs_from_document(text, &list, ""), "")
          << input.path;
    } catch (const CheckListError& e) {
      EXPECT_EQ(corvane_test::differs_from_document(text, nullptr, e.what()),
                "")
          << input.path;
    } catch (const std::exception& e) {
      // This handler must follow the one for CheckListError, which also derives from
      // std::exception and would otherwise be caught here.
      ADD_FAILURE() << input.path << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace corvaned
