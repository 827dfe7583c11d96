// The daemon's command line and check-list failures, seen from outside: the
// real binary, its exit status and what it writes to which stream.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/daemon_workspace.h"
#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const LOAD_FAILURE =
    "load_maskel_file(): Unable to read/parse the given file.\n";
const char* const VALID_LIST = R"({"urls": []})";

// Stands for the check-list file's path in a table's arguments.
const char* const LIST = "<list>";

// The daemon checks its event credentials before it reads the check-list,
// so every working directory here is a DaemonWorkspace, which holds the
// test client's certificate and key.

struct CliCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  const char* list;               // contents of LIST; nullptr: no such file
  int status;
  std::string out;  // exactly
  std::string err;  // exactly, or the parts below
  std::vector<std::string> err_parts = {};
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliTest : public ::testing::TestWithParam<CliCase> {};

// Every case here ends on its own: none starts the iterations on a usable
// check-list, so no daemon outlives its test (the timeout kills one that
// would).
TEST_P(CliTest, StatusAndStreams) {
  const CliCase& c = GetParam();
  DaemonWorkspace workspace;
  const std::string list_path = workspace.list_path();
  if (c.list != nullptr) workspace.write_list(c.list);
  std::vector<std::string> argv{CORVANED_PATH};
  for (const std::string& a : c.args) argv.push_back(a == LIST ? list_path : a);

  RunOptions options;
  options.cwd = workspace.path();
  options.timeout = 20s;
  const RunResult r = run_process(argv, options);
  ASSERT_FALSE(r.timed_out) << "the daemon kept running";
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.err_parts.empty()) {
    std::string err = c.err;
    const std::string::size_type at = err.find(LIST);
    if (at != std::string::npos)
      err.replace(at, std::string(LIST).size(), list_path);
    EXPECT_EQ(r.err, err);
  } else {
    for (const std::string& part : c.err_parts) {
      EXPECT_THAT(r.err, HasSubstr(part));
    }
    EXPECT_EQ(r.err.back(), '\n');
  }
}

std::vector<std::string> mandatory(std::vector<std::string> extra) {
  std::vector<std::string> args{
      "--infile", LIST, "--redis", "127.0.0.1", "--trellumhost", "127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliTest,
    ::testing::Values(
        CliCase{"NoOptions",
                {},
                nullptr,
                2,
                "You must supply at least one --infile argument.\n",
                ""},
        // Only the first missing option is reported.
        CliCase{"OnlyTrellumhost",
                {"--trellumhost", "t"},
                nullptr,
                2,
                "You must supply at least one --infile argument.\n",
                ""},
        CliCase{"NoRedis",
                {"--infile", LIST, "--trellumhost", "t"},
                VALID_LIST,
                2,
                "You must supply the --redis argument.\n",
                ""},
        CliCase{"NoTrellumhost",
                {"--infile", LIST, "--redis", "r", "--outfile", "o"},
                VALID_LIST,
                2,
                "You must supply the --trellumhost argument.\n",
                ""},
        // A value that is no whole number wins over a missing option.
        CliCase{"BadTimeoutWithoutInfile",
                {"--timeout", "abc"},
                nullptr,
                1,
                "",
                "",
                {"--timeout", "abc"}},
        CliCase{"FractionalThreads",
                mandatory({"--threads", "2.5"}),
                VALID_LIST,
                1,
                "",
                "",
                {"--threads", "2.5"}},
        CliCase{"HexadecimalDelay",
                mandatory({"--delay", "0x10"}),
                VALID_LIST,
                1,
                "",
                "",
                {"--delay", "0x10"}},
        CliCase{"ExponentTimeout",
                mandatory({"--timeout", "1e3"}),
                VALID_LIST,
                1,
                "",
                "",
                {"--timeout", "1e3"}},
        // The version comes from the project and ends the process before
        // anything else is looked at.
        CliCase{"Version",
                {"--version"},
                nullptr,
                0,
                "corvaned " CORVANED_VERSION "\n",
                ""},
        CliCase{"VersionWithAGoodCommandLine", mandatory({"--version"}),
                VALID_LIST, 0, "corvaned " CORVANED_VERSION "\n", ""},
        CliCase{"VersionWithABadValue",
                {"--timeout", "abc", "--version"},
                nullptr,
                0,
                "corvaned " CORVANED_VERSION "\n",
                ""},
        CliCase{"UnknownOption",
                mandatory({"--verbose", "1"}),
                VALID_LIST,
                1,
                "",
                "",
                {"--verbose"}},
        // From here on the command line is good and the first iteration
        // fails on the check-list.
        CliCase{"MissingCheckList", mandatory({}), nullptr, 1, "",
                LOAD_FAILURE},
        // An empty --redis is given, so the daemon goes on to the file.
        CliCase{"EmptyRedisPasses",
                {"--infile", LIST, "--redis", "", "--trellumhost", ""},
                nullptr,
                1,
                "",
                LOAD_FAILURE},
        CliCase{"HalfWrittenCheckList", mandatory({"--outfile", "unused.txt"}),
                R"({"urls": [{"url": "http://a/", "tes)", 1, "", LOAD_FAILURE},
        CliCase{"EntryWithoutTests", mandatory({"--delay", "-10"}),
                R"({"urls": [{"url": "a", "tests": null}, {"url": "b",
                    "tests": {}}, {"url": "c", "tests": ""}, {"url": "d"}]})",
                1, "", std::string(LIST) + ": urls[3]: missing \"tests\"\n"},
        CliCase{"ThresholdOfLetters", mandatory({}),
                R"({"urls": [], "responsetime_warn": "abc"})", 1, "",
                std::string(LIST) +
                    ": \"responsetime_warn\": \"abc\" is not a number\n"},
        CliCase{"NoUrls", mandatory({}), R"({"hostname": "web-1"})", 1, "",
                std::string(LIST) + ": missing \"urls\"\n"}),
    [](const ::testing::TestParamInfo<CliCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A check-list path that is a FIFO would block the main loop in open()
// until a writer came, where not even SIGTERM reaches it. It ends the
// daemon as an unreadable file does, at once (it took a few milliseconds;
// the bound fails only a daemon that waits for a writer).
TEST(CliFifoTest, FifoCheckListEndsTheDaemonAtOnce) {
  DaemonWorkspace workspace;
  ASSERT_EQ(::mkfifo(workspace.list_path().c_str(), 0600), 0);
  RunOptions options;
  options.cwd = workspace.path();
  options.timeout = 20s;
  const RunResult r =
      run_process({CORVANED_PATH, "--infile", workspace.list_path(), "--redis",
                   "127.0.0.1", "--trellumhost", "127.0.0.1"},
                  options);
  ASSERT_FALSE(r.timed_out) << "the daemon waited for a writer";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, LOAD_FAILURE);
}

TEST(CliHelpTest, ListsDescriptionAndOptionsOnStdout) {
  const RunResult r = run_process({CORVANED_PATH, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out,
              StartsWith("Utility for bulk testing of URL load times.\n"));
  // Each help text once, in the order of the options; ours come last.
  const char* const texts[] = {
      "(Mandatory)Input file containing URLs to test.",
      "(Mandatory)Redis host/cluster to connect to.",
      "(Mantatory)Trellumevtd hostname.",
      "(Optional)Redis keyname prefix to use.",
      "(Mandatory)File to output results to.",
      "(Optional)Connection timeout in seconds (default=30).",
      "(Optional)Number of threads to use for requests (default=1).",
      ("(Optional)Number of seconds of delay between interations "
       "(default=300)."),
      "(Optional)Hostname reported to Trellum when sending events.",
      "(Optional)Global response time object name.",
      "(Optional)CA file",
      "(Optional)K/N: check only the entries whose url hashes to K modulo N "
      "(default=0/1).",
      "(Optional)Print the version and exit.",
  };
  std::string::size_type at = 0;
  for (const char* text : texts) {
    const std::string::size_type found = r.out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " missing or out of order";
    at = found;
  }
  EXPECT_EQ(r.out.back(), '\n');
}

// Waits for the next time a process other than ours opens `path` for
// reading and closes it again: the daemon has loaded the check-list.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) < 0) {
      ADD_FAILURE() << "inotify on " << path;
    }
  }
  ~ReadWatch() { close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  bool wait_for_read(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

class CliRunTest : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> argv(const std::string& list) const {
    std::vector<std::string> args{CORVANED_PATH, "--infile",  list,
                                  "--redis",     "127.0.0.1", "--trellumhost",
                                  "127.0.0.1",   "--delay",   "5"};
    if (GetParam()) {
      args.push_back("--outfile");
      args.push_back("never-written.txt");
    }
    return args;
  }
};

// A good command line starts the iterations, with or without --outfile.
TEST_P(CliRunTest, GoodCommandLineKeepsRunning) {
  DaemonWorkspace workspace;
  workspace.write_list(VALID_LIST);
  const std::string list = workspace.list_path();
  ReadWatch watch(list);
  ChildProcess daemon(argv(list), workspace.path());
  ASSERT_TRUE(watch.wait_for_read(20s)) << "the check-list was never read";
  EXPECT_EQ(daemon.wait(200ms), std::nullopt) << daemon.err();
  EXPECT_EQ(daemon.err(), "");
  EXPECT_FALSE(
      std::filesystem::exists(workspace.dir().file("never-written.txt")));
  // The daemon ends with the ChildProcess, by its PID.
}

// Whether `pid` ignores SIGPIPE, from its signal masks in /proc.
bool ignores_sigpipe(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGPIPE - 1)) & 1;
    }
  }
  ADD_FAILURE() << "no SigIgn in /proc/" << pid << "/status";
  return false;
}

// A peer that hangs up shows as a failed write; it must not end the daemon.
TEST(CliRunningTest, IgnoresBrokenPipes) {
  DaemonWorkspace workspace;
  workspace.write_list(VALID_LIST);
  const std::string list = workspace.list_path();
  ReadWatch watch(list);
  ChildProcess daemon({CORVANED_PATH, "--infile", list, "--redis", "127.0.0.1",
                       "--trellumhost", "127.0.0.1"},
                      workspace.path());
  ASSERT_TRUE(watch.wait_for_read(20s)) << "the check-list was never read";
  EXPECT_TRUE(ignores_sigpipe(daemon.pid()));
}

// The "Max open files" soft and hard limits of `pid`, from /proc.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(
          line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  ADD_FAILURE() << "no open-file limit in /proc/" << pid << "/limits";
  return {};
}

// Many workers need many descriptors: the daemon lifts its soft limit to
// the hard one that the operator allows.
TEST(CliRunningTest, RaisesTheOpenFileLimitToTheHardLimit) {
  DaemonWorkspace workspace;
  workspace.write_list(VALID_LIST);
  const std::string list = workspace.list_path();
  ReadWatch watch(list);
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 64) GTEST_SKIP() << "hard open-file limit too low";
  // The daemon inherits a low soft limit, as from a default login shell.
  rlimit low = ours;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ChildProcess daemon({CORVANED_PATH, "--infile", list, "--redis", "127.0.0.1",
                       "--trellumhost", "127.0.0.1", "--threads", "4"},
                      workspace.path());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(watch.wait_for_read(20s)) << "the check-list was never read";
  const auto [soft, hard] = open_file_limits(daemon.pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(ours.rlim_max));
}

// More workers than the system lets the daemon start end it with a clear
// message and status 1, not a crash. The limit is the user's thread count
// (RLIMIT_NPROC), which binds root not at all: as root, the daemon runs as
// nobody.
TEST(CliRunningTest, MoreWorkersThanTheSystemStartsEndWithStatusOne) {
  DaemonWorkspace workspace;
  workspace.write_list(VALID_LIST);
  const std::string list = workspace.list_path();
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    using std::filesystem::perms;
    const perms readable = perms::group_read | perms::others_read;
    std::filesystem::permissions(
        workspace.dir().path(),
        readable | perms::group_exec | perms::others_exec,
        std::filesystem::perm_options::add);
    for (const char* name : {"trellum.cert", "trellum.key", "list.json"}) {
      std::filesystem::permissions(workspace.dir().file(name), readable,
                                   std::filesystem::perm_options::add);
    }
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = argv;
    probe.insert(probe.end(), {"test", "-x", CORVANED_PATH});
    if (run_process(probe).status != 0) {
      GTEST_SKIP() << "nobody can't run " << CORVANED_PATH;
    }
  }
  const std::vector<std::string> daemon = {
      "prlimit",       "--nproc=50", "--",        CORVANED_PATH,
      "--infile",      list,         "--redis",   "127.0.0.1",
      "--trellumhost", "127.0.0.1",  "--threads", "200"};
  argv.insert(argv.end(), daemon.begin(), daemon.end());
  RunOptions options;
  options.cwd = workspace.path();
  options.timeout = 20s;
  const RunResult r = run_process(argv, options);
  ASSERT_FALSE(r.timed_out) << "the daemon kept running";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("corvaned: cannot start threads: "));
  EXPECT_THAT(r.err, HasSubstr("Resource temporarily unavailable\n"));
}

// An open-file limit that can't cover the workers ends the daemon at once
// with status 1, before any check could fail for want of descriptors and be
// reported as the site's failure.
TEST(CliRunningTest, TooFewDescriptorsForTheWorkersEndWithStatusOne) {
  DaemonWorkspace workspace;
  workspace.write_list(VALID_LIST);
  RunOptions options;
  options.cwd = workspace.path();
  options.timeout = 20s;
  const RunResult r =
      run_process({"prlimit", "--nofile=64:64", "--", CORVANED_PATH, "--infile",
                   workspace.list_path(), "--redis", "127.0.0.1",
                   "--trellumhost", "127.0.0.1", "--threads", "30"},
                  options);
  ASSERT_FALSE(r.timed_out) << "the daemon kept running";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "corvaned: the open-file limit is 64 descriptors, too few for "
            "--threads 30: at least 154 are needed (3 per worker and 64 for "
            "the rest); raise the limit (LimitNOFILE= in the unit, ulimit "
            "-n) or lower --threads\n");
}

// The file is read again at the next iteration, one delay later: made
// invalid in between, it ends the daemon with status 1.
TEST_P(CliRunTest, SlowFileMadeInvalidWhileSleepingEndsTheDaemon) {
  DaemonWorkspace workspace;
  workspace.write_list(R"({"urls": [], "hostname": "web-1"})");
  const std::string list = workspace.list_path();
  ReadWatch watch(list);
  ChildProcess daemon(argv(list), workspace.path());
  ASSERT_TRUE(watch.wait_for_read(20s)) << "the check-list was never read";
  workspace.write_list(R"({"urls": [{"url": "http://a/"}]})");
  const std::optional<int> status = daemon.wait(30s);
  ASSERT_TRUE(status.has_value()) << "the daemon went on";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(daemon.err(), list + ": urls[0]: missing \"tests\"\n");
}

INSTANTIATE_TEST_SUITE_P(Outfile, CliRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "WithOutfile"
                                                               : "NoOutfile");
                         });

}  // namespace
}  // namespace corvane_test
