#include "corvaned/settings.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvaned {
namespace {

using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// A command line with the three mandatory options and then `extra`.
Args with_mandatory(Args extra) {
  Args args{"corvaned", "--infile",      "list.json", "--redis",
            "r",        "--trellumhost", "t"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The CommandLineExit that `args` ends with; fails the test when the command
// line is accepted.
CommandLineExit exit_of(const Args& args) {
  try {
    parse_command_line(args);
  } catch (const CommandLineExit& e) {
    return e;
  }
  ADD_FAILURE() << "the command line was accepted";
  return CommandLineExit(-1, "", false);
}

struct WholeNumberCase {
  const char* text;
  long value;
};

class WholeNumberTest : public ::testing::TestWithParam<WholeNumberCase> {};

TEST_P(WholeNumberTest, ReadsDecimalWithSignAndBlanks) {
  EXPECT_EQ(parse_whole_number(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, WholeNumberTest,
    ::testing::Values(WholeNumberCase{"5", 5}, WholeNumberCase{"  5  ", 5},
                      WholeNumberCase{"\t12\n", 12}, WholeNumberCase{"+7", 7},
                      WholeNumberCase{"-10", -10}, WholeNumberCase{" -3 ", -3},
                      WholeNumberCase{"007", 7}, WholeNumberCase{"-0", 0},
                      WholeNumberCase{"9223372036854775807",
                                      9223372036854775807L}));

class NotAWholeNumberTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NotAWholeNumberTest, IsRejected) {
  EXPECT_THROW(parse_whole_number(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Rejected, NotAWholeNumberTest,
                         ::testing::Values("2.5", "0x10", "1e3", "", "   ", "+",
                                           "-", "+-5", "5 5", "- 5", "1_000",
                                           "five", "5a", "5.", "\xd9\xa3"));

TEST(WholeNumberTest, TooLargeIsOutOfRange) {
  EXPECT_THROW(parse_whole_number("9223372036854775808"), std::out_of_range);
  EXPECT_THROW(parse_whole_number("-99999999999999999999"), std::out_of_range);
}

TEST(CommandLineTest, DefaultsWithOnlyTheMandatoryOptions) {
  const Settings s = parse_command_line(with_mandatory({}));
  EXPECT_EQ(s.infile, "list.json");
  EXPECT_EQ(s.redis_host, "r");
  EXPECT_EQ(s.trellum_hostname, "t");
  EXPECT_EQ(s.key_prefix, "corvane");
  EXPECT_EQ(s.timeout, 30);
  EXPECT_EQ(s.num_threads, 1);
  EXPECT_EQ(s.delay, 300);
  EXPECT_EQ(s.site_hostname.get(), "websites");
  EXPECT_EQ(s.global_resp_object, "AVERAGE_RESPONSE");
  EXPECT_DOUBLE_EQ(s.avg_resp_warn, 0.9);
  EXPECT_DOUBLE_EQ(s.avg_resp_crit, 1.1);
  EXPECT_FALSE(s.cacert.has_value());
  EXPECT_EQ(s.home_domain, DEFAULT_HOME_DOMAIN);
}

TEST(CommandLineTest, EveryOptionSetsItsSetting) {
  const Settings s = parse_command_line(
      {"corvaned",    "--infile",       " a file ",     "--redis",
       "redis.local", "--trellumhost",  "events.local", "--prefix",
       "pfx",         "--outfile",      "ignored",      "--timeout",
       " 7 ",         "--threads",      "-2",           "--delay",
       "+42",         "--sitehostname", "site one",     "--grobjname",
       "AVG",         "--cacert",       "ca.pem",       "--home-domain",
       "corp.example"});
  EXPECT_EQ(s.infile, " a file ");  // text values are taken unchanged
  EXPECT_EQ(s.redis_host, "redis.local");
  EXPECT_EQ(s.trellum_hostname, "events.local");
  EXPECT_EQ(s.key_prefix, "pfx");
  EXPECT_EQ(s.timeout, 7);
  EXPECT_EQ(s.num_threads, -2);
  EXPECT_EQ(s.delay, 42);
  EXPECT_EQ(s.site_hostname.get(), "site one");
  EXPECT_EQ(s.global_resp_object, "AVG");
  EXPECT_EQ(s.cacert, "ca.pem");
  EXPECT_EQ(s.home_domain, "corp.example");
}

TEST(CommandLineTest, EqualsFormAndRepeatedOptionTakesTheLast) {
  const Settings s = parse_command_line(
      with_mandatory({"--prefix=a", "--prefix", "b", "--threads=3"}));
  EXPECT_EQ(s.key_prefix, "b");
  EXPECT_EQ(s.num_threads, 3);
}

struct DelayCase {
  const char* given;  // nullptr: no --delay
  long delay;
};

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, HasAFloorOfFive) {
  Args extra;
  if (GetParam().given != nullptr) extra = {"--delay", GetParam().given};
  EXPECT_EQ(parse_command_line(with_mandatory(extra)).delay, GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Floor, DelayTest,
                         ::testing::Values(DelayCase{"0", 5}, DelayCase{"4", 5},
                                           DelayCase{"-10", 5},
                                           DelayCase{"5", 5}, DelayCase{"6", 6},
                                           DelayCase{" 6 ", 6},
                                           DelayCase{nullptr, 300}));

struct BoundCase {
  const char* option;
  const char* given;
  long value;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.option << " " << c.given;
}

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

// A time value above a year, which the clocks might not hold, becomes a
// year as it is read; up to its maximum a value is taken as it is.
TEST_P(BoundTest, ValueIsTakenUpToItsMaximum) {
  const BoundCase& c = GetParam();
  const Settings s = parse_command_line(with_mandatory({c.option, c.given}));
  const std::string option = c.option;
  EXPECT_EQ(option == "--timeout" ? s.timeout
            : option == "--delay" ? s.delay
                                  : s.num_threads,
            c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Ceiling, BoundTest,
    ::testing::Values(BoundCase{"--timeout", "31535999", 31535999},
                      BoundCase{"--timeout", "31536000", 31536000},
                      BoundCase{"--timeout", "31536001", 31536000},
                      BoundCase{"--timeout", "9300000000", 31536000},
                      BoundCase{"--timeout", " 9223372036854775807 ", 31536000},
                      // Small and negative values stay as they were.
                      BoundCase{"--timeout", "-5", -5},
                      BoundCase{"--delay", "31535999", 31535999},
                      BoundCase{"--delay", "31536000", 31536000},
                      BoundCase{"--delay", "31536001", 31536000},
                      BoundCase{"--delay", "9223372036854775807", 31536000},
                      BoundCase{"--threads", "100000", 100000},
                      BoundCase{"--threads", "-9223372036854775807",
                                -9223372036854775807L}));

TEST(CommandLineTest, EmptyTextsCountAsGiven) {
  const Settings s =
      parse_command_line({"corvaned", "--infile", "", "--redis", "",
                          "--trellumhost", "", "--sitehostname", ""});
  EXPECT_EQ(s.infile, "");
  EXPECT_EQ(s.redis_host, "");
  EXPECT_EQ(s.trellum_hostname, "");
  EXPECT_EQ(s.site_hostname.get(), "");
}

struct ExitCase {
  const char* name;
  Args args;
  int status;
  bool on_stdout;
  // The whole message when `exact`, else parts that it must contain.
  bool exact;
  std::vector<std::string> message;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class CommandLineExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CommandLineExitTest, EndsWithStatusAndMessage) {
  const ExitCase& c = GetParam();
  const CommandLineExit e = exit_of(c.args);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.on_stdout, c.on_stdout);
  if (c.exact) {
    ASSERT_EQ(c.message.size(), 1u);
    EXPECT_EQ(std::string(e.what()), c.message.front());
  } else {
    for (const std::string& part : c.message) {
      EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

const char* const NO_INFILE = "You must supply at least one --infile argument.";
const char* const NO_REDIS = "You must supply the --redis argument.";
const char* const NO_TRELLUMHOST =
    "You must supply the --trellumhost argument.";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineExitTest,
    ::testing::Values(
        ExitCase{"NothingGiven", {"corvaned"}, 2, true, true, {NO_INFILE}},
        ExitCase{"OnlyInfile",
                 {"corvaned", "--infile", "f"},
                 2,
                 true,
                 true,
                 {NO_REDIS}},
        ExitCase{"NoTrellumhost",
                 {"corvaned", "--infile", "f", "--redis", "r"},
                 2,
                 true,
                 true,
                 {NO_TRELLUMHOST}},
        // Only the first missing option is reported.
        ExitCase{"NeitherInfileNorRedis",
                 {"corvaned", "--trellumhost", "t"},
                 2,
                 true,
                 true,
                 {NO_INFILE}},
        ExitCase{"RedisAndTrellumhostMissing",
                 {"corvaned", "--infile", "f", "--outfile", "o"},
                 2,
                 true,
                 true,
                 {NO_REDIS}},
        // A conversion failure wins over a missing mandatory option.
        ExitCase{"BadTimeoutWithoutInfile",
                 {"corvaned", "--timeout", "abc"},
                 1,
                 false,
                 false,
                 {"--timeout", "\"abc\""}},
        ExitCase{"FractionalThreads",
                 with_mandatory({"--threads", "2.5"}),
                 1,
                 false,
                 false,
                 {"--threads", "\"2.5\""}},
        ExitCase{"HexTimeout",
                 with_mandatory({"--timeout", "0x10"}),
                 1,
                 false,
                 false,
                 {"--timeout", "\"0x10\""}},
        ExitCase{"ExponentDelay",
                 with_mandatory({"--delay", "1e3"}),
                 1,
                 false,
                 false,
                 {"--delay", "\"1e3\""}},
        ExitCase{"BlankDelay",
                 with_mandatory({"--delay", " "}),
                 1,
                 false,
                 false,
                 {"--delay", "\" \""}},
        ExitCase{"ShardIndexNotBelowCount",
                 with_mandatory({"--shard", "3/2"}),
                 1,
                 false,
                 false,
                 {"--shard", "\"3/2\""}},
        ExitCase{"EmptyHomeDomain",
                 with_mandatory({"--home-domain", ""}),
                 1,
                 false,
                 false,
                 {"--home-domain", "must not be empty"}},
        // Only an http or https proxy with a host is taken; the value's
        // password never shows in the message.
        ExitCase{"SocksProxy",
                 with_mandatory({"--proxy", "socks5://u:pw1@proxy:1080"}),
                 1,
                 false,
                 true,
                 {"corvaned: --proxy: \"socks5://u:***@proxy:1080\" 'socks5' "
                  "is not http or https"}},
        ExitCase{"ProxyWithoutScheme",
                 with_mandatory({"--proxy", "u:pw1@proxy:3128"}),
                 1,
                 false,
                 true,
                 {"corvaned: --proxy: \"***@proxy:3128\" 'u' is not http or "
                  "https"}},
        ExitCase{"ProxyHostOnly",
                 with_mandatory({"--proxy", "proxy.corp"}),
                 1,
                 false,
                 false,
                 {"--proxy", "\"proxy.corp\"", "names no scheme"}},
        ExitCase{"EmptyProxy",
                 with_mandatory({"--proxy", ""}),
                 1,
                 false,
                 false,
                 {"--proxy", "names no scheme"}},
        ExitCase{"ProxyWithoutHost",
                 with_mandatory({"--proxy", "http://:3128"}),
                 1,
                 false,
                 false,
                 {"--proxy", "names no host"}},
        ExitCase{"ProxyWithOneSlash",
                 with_mandatory({"--proxy", "http:/proxy:3128"}),
                 1,
                 false,
                 false,
                 {"--proxy", "two slashes"}},
        ExitCase{"ProxyPortOutOfRange",
                 with_mandatory({"--proxy", "http://proxy:65536"}),
                 1,
                 false,
                 false,
                 {"--proxy", "port of 1 to 65535"}},
        ExitCase{"ProxyPortZero",
                 with_mandatory({"--proxy", "http://proxy:0"}),
                 1,
                 false,
                 false,
                 {"--proxy", "port of 1 to 65535"}},
        ExitCase{"ProxyPortNotANumber",
                 with_mandatory({"--proxy", "http://proxy:3x"}),
                 1,
                 false,
                 false,
                 {"--proxy", "not a valid URL"}},
        ExitCase{"ProxyWithAPath",
                 with_mandatory({"--proxy", "https://u:pw1@proxy/site?x=1"}),
                 1,
                 false,
                 true,
                 {"corvaned: --proxy: \"https://u:***@proxy/site?x=1\" has a "
                  "path, query or fragment; a proxy is named by its scheme, "
                  "host and port"}},
        ExitCase{"ProxyWithBlank",
                 with_mandatory({"--proxy", "http://pro xy:3128"}),
                 1,
                 false,
                 false,
                 {"--proxy", "not a valid URL"}},
        ExitCase{"NoProxyWithoutProxy",
                 with_mandatory({"--no-proxy", "localhost"}),
                 1,
                 false,
                 false,
                 {"--no-proxy", "needs --proxy"}},
        ExitCase{"ShardOfNone",
                 with_mandatory({"--shard", "0/0"}),
                 1,
                 false,
                 false,
                 {"--shard", "\"0/0\""}},
        ExitCase{"ShardNotANumber",
                 with_mandatory({"--shard", "x"}),
                 1,
                 false,
                 false,
                 {"--shard", "\"x\""}},
        // More workers than any machine starts: refused, not cut down.
        ExitCase{"ThreadsAboveTheMaximum",
                 with_mandatory({"--threads", "100001"}),
                 1,
                 false,
                 true,
                 {"corvaned: --threads: \"100001\" is above the maximum of "
                  "100000"}},
        ExitCase{"LargestThreads",
                 with_mandatory({"--threads", " 9223372036854775807"}),
                 1,
                 false,
                 true,
                 {"corvaned: --threads: \" 9223372036854775807\" is above the "
                  "maximum of 100000"}},
        // Conversion comes first: a text that is no number keeps its
        // message, however long.
        ExitCase{"ThreadsNotANumber",
                 with_mandatory({"--threads", "100001x"}),
                 1,
                 false,
                 true,
                 {"corvaned: --threads: \"100001x\" is not a whole number"}},
        ExitCase{"HugeTimeout",
                 with_mandatory({"--timeout", "99999999999999999999"}),
                 1,
                 false,
                 false,
                 {"--timeout", "\"99999999999999999999\""}},
        // Conversions run in the order timeout, threads, delay.
        ExitCase{
            "FirstBadConversionIsReported",
            {"corvaned", "--delay", "d", "--threads", "n", "--timeout", "t"},
            1,
            false,
            false,
            {"--timeout", "\"t\""}},
        ExitCase{"ThreadsBeforeDelay",
                 {"corvaned", "--delay", "d", "--threads", "n"},
                 1,
                 false,
                 false,
                 {"--threads", "\"n\""}},
        ExitCase{"UnknownOption",
                 with_mandatory({"--bogus", "1"}),
                 1,
                 false,
                 false,
                 {"--bogus"}},
        ExitCase{"PositionalArgument",
                 with_mandatory({"stray"}),
                 1,
                 false,
                 false,
                 {"stray"}},
        ExitCase{"OptionWithoutValue",
                 {"corvaned", "--trellumhost", "t", "--redis", "r", "--infile"},
                 1,
                 false,
                 false,
                 {"--infile"}},
        ExitCase{"Help",
                 {"corvaned", "--help"},
                 0,
                 true,
                 false,
                 {"Utility for bulk testing of URL load times."}},
        // Asking for help wins over everything else on the line.
        ExitCase{"HelpWithBadValues",
                 {"corvaned", "--timeout", "x", "-h"},
                 0,
                 true,
                 false,
                 {"--infile"}}),
    [](const ::testing::TestParamInfo<ExitCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The proxies that are taken, as given.
TEST(CommandLineTest, HttpAndHttpsProxiesAreTaken) {
  for (const char* proxy :
       {"http://proxy.corp:3128", "HTTPS://proxy.corp", "http://proxy.corp/",
        "http://user:pass%40word@10.0.0.1:8080", "http://[::1]:3128",
        "https://proxy.corp:443/"}) {
    const Settings s = parse_command_line(
        with_mandatory({"--proxy", proxy, "--no-proxy", ".corp, localhost"}));
    EXPECT_EQ(s.proxy, proxy);
    EXPECT_EQ(s.no_proxy, ".corp, localhost");
  }
  const Settings direct = parse_command_line(with_mandatory({}));
  EXPECT_FALSE(direct.proxy.has_value());
  EXPECT_EQ(direct.no_proxy, "");
}

TEST(CommandLineTest, HelpListsDescriptionThenEachOptionInOrder) {
  const std::string help = exit_of({"corvaned", "--help"}).what();
  // Each option's help text exactly, in this order; --cacert, --shard,
  // --version, --home-domain, --proxy and --no-proxy are our own additions
  // and come last.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--infile", "(Mandatory)Input file containing URLs to test."},
      {"--redis", "(Mandatory)Redis host/cluster to connect to."},
      {"--trellumhost", "(Mantatory)Trellumevtd hostname."},
      {"--prefix", "(Optional)Redis keyname prefix to use."},
      {"--outfile", "(Mandatory)File to output results to."},
      {"--timeout", "(Optional)Connection timeout in seconds (default=30)."},
      {"--threads",
       "(Optional)Number of threads to use for requests (default=1)."},
      {"--delay",
       "(Optional)Number of seconds of delay between interations "
       "(default=300)."},
      {"--sitehostname",
       "(Optional)Hostname reported to Trellum when sending events."},
      {"--grobjname", "(Optional)Global response time object name."},
      {"--cacert", "(Optional)CA file"},
      {"--shard",
       "(Optional)K/N: check only the entries whose url hashes to K modulo N "
       "(default=0/1)."},
      {"--version", "(Optional)Print the version and exit."},
      {"--home-domain",
       std::string("(Optional)Absolute redirects whose target contains this "
                   "text are followed (default=") +
           DEFAULT_HOME_DOMAIN + ")."},
      {"--proxy", "(Optional)http:// or https:// proxy URL"},
      {"--no-proxy", "(Optional)Comma-separated hosts and domains"},
  };
  const std::string description = "Utility for bulk testing of URL load times.";
  ASSERT_EQ(help.rfind(description + "\n", 0), 0u) << help;
  std::size_t at = description.size();
  for (const auto& [option, text] : options) {
    // One line per option: the option's name, then its help text.
    const std::size_t line = help.find("\n  " + option + " ", at);
    ASSERT_NE(line, std::string::npos) << option << " missing or out of order";
    const std::size_t line_end = help.find('\n', line + 1);
    const std::string whole = help.substr(line, line_end - line);
    EXPECT_THAT(whole, HasSubstr(text)) << option;
    at = line + 1;
  }
  EXPECT_EQ(help.back(), '.') << "help ends in its last option's text";
}

TEST(PublishedTextTest, ReaderSeesWholeOldOrWholeNewText) {
  // Two texts of different lengths and fillers: a torn read would mix them.
  const std::string a(4096, 'a');
  const std::string b(17, 'b');
  PublishedText text(a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) text.set(i % 2 ? a : b);
    done = true;
  });
  long reads = 0;
  while (!done || reads == 0) {
    const std::string seen = text.get();
    ASSERT_TRUE(seen == a || seen == b) << seen.size();
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace corvaned
