#include "corvaned/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace corvaned {
namespace {

using namespace std::chrono_literals;

// Points standard output at `fd` (a file or a pipe) while it lives.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_ = -1;
};

class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)),
        redirect_(fd_) {}
  ~StdoutToFile() { close(fd_); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int fd_;
  StdoutTo redirect_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string notice_line(std::uint64_t dropped) {
  return dropped_lines_notice(dropped) + "\n";
}

TEST(DroppedLinesNoticeTest, TextStaysAsItIs) {
  EXPECT_EQ(dropped_lines_notice(12),
            "INFO Dropped 12 log lines while standard output was blocked");
}

// One call on a LogBuffer and what it must give.
struct BufferStep {
  enum Kind { kAdd, kDrop, kAlways, kTake, kWritten } kind;
  std::string text;  // the line, or what take() gives
};

BufferStep add(std::string line) { return {BufferStep::kAdd, line}; }
BufferStep drop(std::string line) { return {BufferStep::kDrop, line}; }
BufferStep always(std::string line) { return {BufferStep::kAlways, line}; }
BufferStep take(std::string bytes) { return {BufferStep::kTake, bytes}; }
BufferStep written() { return {BufferStep::kWritten, ""}; }

struct BufferCase {
  const char* name;
  std::vector<BufferStep> steps;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class LogBufferTest : public ::testing::TestWithParam<BufferCase> {};

constexpr std::size_t CAPACITY = 100;
// 41 bytes each with the line end: two fit in CAPACITY, three don't.
const std::string A(40, 'a'), B(40, 'b'), C(40, 'c');
const std::string SHORT = "short";

TEST_P(LogBufferTest, Steps) {
  LogBuffer buffer(CAPACITY);
  int i = 0;
  for (const BufferStep& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++);
    switch (step.kind) {
      case BufferStep::kAdd:
        EXPECT_TRUE(buffer.add(step.text));
        break;
      case BufferStep::kDrop:
        EXPECT_FALSE(buffer.add(step.text));
        break;
      case BufferStep::kAlways:
        buffer.add_always(step.text);
        break;
      case BufferStep::kTake:
        EXPECT_EQ(buffer.has_work(), !step.text.empty());
        EXPECT_EQ(buffer.take(), step.text);
        break;
      case BufferStep::kWritten:
        buffer.written();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogBufferTest,
    ::testing::Values(
        BufferCase{"KeepsOrderThenCountsWhatDidNotFit",
                   {add(A), add(B), drop(C), take(A + "\n" + B + "\n"),
                    // Not yet written: still counts against the capacity.
                    drop(SHORT), written(), take(notice_line(2)), add(SHORT),
                    written(), take(SHORT + "\n"), written(), take("")}},
        // There is room again, but the lines held from before the drop are
        // not all out yet: the notice must come right after them.
        BufferCase{"DropsUntilEverythingHeldIsWritten",
                   {add(A), take(A + "\n"), add(B), drop(C), written(),
                    drop(SHORT), take(B + "\n"), drop(SHORT), written(),
                    take(notice_line(3)), written(), add(C), take(C + "\n")}},
        BufferCase{"LineLongerThanTheBufferIsCounted",
                   {drop(std::string(CAPACITY, 'x')), take(notice_line(1)),
                    written(), add(A), take(A + "\n")}},
        BufferCase{
            "FatalMessageIgnoresTheCapacity",
            {add(A), add(B), always(C), take(A + "\n" + B + "\n" + C + "\n")}},
        BufferCase{"FatalMessageFollowsTheNotice",
                   {add(A), add(B), drop(C), always(SHORT),
                    take(A + "\n" + B + "\n" + notice_line(1) + SHORT + "\n"),
                    written(), add(C), take(C + "\n")}}),
    [](const ::testing::TestParamInfo<BufferCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The error stream's buffer: texts go in exactly as given, and the count of
// the dropped ones is handed over instead of written into the stream.
TEST(LogBufferElsewhereTest, KeepsTextsExactAndHandsTheCountOver) {
  const std::string MESSAGE = "ERROR TrellumClient reconnect attempt failed";
  LogBuffer buffer(2 * MESSAGE.size(), LogBuffer::Notice::kElsewhere);
  EXPECT_TRUE(buffer.add_text(MESSAGE));
  EXPECT_TRUE(buffer.add_text(MESSAGE));
  EXPECT_FALSE(buffer.add_text("x"));
  EXPECT_EQ(buffer.take(), MESSAGE + MESSAGE);
  // Room again, but nothing is taken until everything held is out.
  EXPECT_FALSE(buffer.add_text(MESSAGE));
  EXPECT_EQ(buffer.take_dropped(), 0u);
  buffer.written();
  EXPECT_FALSE(buffer.add_text(MESSAGE)) << "the count is not handed over yet";
  EXPECT_TRUE(buffer.has_work()) << "the writer must wake to hand it over";
  EXPECT_EQ(buffer.take(), "") << "no notice in the stream itself";
  EXPECT_EQ(buffer.take_dropped(), 3u);
  EXPECT_EQ(buffer.take_dropped(), 0u);
  EXPECT_FALSE(buffer.has_work());
  EXPECT_EQ(buffer.flush_target(), buffer.written_bytes());
  // Accepted again; the total counts every drop, handed over or not.
  EXPECT_TRUE(buffer.add_text(MESSAGE));
  EXPECT_FALSE(buffer.add_text(std::string(2 * MESSAGE.size(), 'x')));
  EXPECT_EQ(buffer.dropped_total(), 4u);
  // A fatal message is taken whatever the room, with its line end.
  buffer.add_always("corvaned: fatal");
  EXPECT_EQ(buffer.take(), MESSAGE + "corvaned: fatal\n");
}

TEST(LogBufferFlushTargetTest, CoversTheNoticeOfLinesDroppedSoFar) {
  LogBuffer buffer(CAPACITY);
  buffer.add(A);
  EXPECT_EQ(buffer.flush_target(), A.size() + 1);
  buffer.add(B);
  buffer.add(C);  // dropped
  const std::uint64_t target = buffer.flush_target();
  EXPECT_EQ(target, A.size() + B.size() + 2 + notice_line(1).size());
  buffer.take();
  for (int i = 0; i < 10; ++i) buffer.add(SHORT);  // dropped: 11 in all
  buffer.written();
  EXPECT_LT(buffer.written_bytes(), target);
  EXPECT_EQ(buffer.take(), notice_line(11));
  buffer.written();
  EXPECT_GE(buffer.written_bytes(), target);
  EXPECT_EQ(buffer.written_bytes(), buffer.flush_target());
}

TEST(LogLineTest, LinesReachStdoutInOrderOnceFlushed) {
  corvane_test::ScopedTempDir dir;
  const std::string path = dir.file("stdout");
  StdoutToFile redirect(path);
  log_line("INFO: first");
  log_line("DEBUG second");
  ASSERT_TRUE(flush_log(10s));
  // Read through the file, not the stream: only a written line is there.
  EXPECT_EQ(read_file(path), "INFO: first\nDEBUG second\n");
}

TEST(LogLineTest, LinesOfManyThreadsNeverInterleave) {
  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  corvane_test::ScopedTempDir dir;
  const std::string path = dir.file("stdout");
  // Lines longer than a pipe's atomic write, where a split write would
  // show.
  std::vector<std::string> texts;
  for (int t = 0; t < THREADS; ++t) {
    texts.push_back("INFO: " + std::string(9000, static_cast<char>('a' + t)));
  }
  {
    StdoutToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < LINES; ++i) log_line(texts[t]);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(flush_log(30s));
  }
  // The threads may outrun the writer: every line is either out, whole, or
  // counted in a notice.
  const std::set<std::string> allowed(texts.begin(), texts.end());
  const std::string notice_start = "INFO Dropped ";
  std::istringstream out(read_file(path));
  std::string line;
  long lines = 0;
  while (std::getline(out, line)) {
    if (line.rfind(notice_start, 0) == 0) {
      const long dropped = std::stol(line.substr(notice_start.size()));
      ASSERT_EQ(line, dropped_lines_notice(dropped));
      lines += dropped;
      continue;
    }
    ASSERT_TRUE(allowed.count(line)) << "torn line of " << line.size();
    ++lines;
  }
  EXPECT_EQ(lines, THREADS * LINES);
}

// Standard output is a pipe that nobody reads, then a reader comes back.
TEST(LogLineTest, BlockedStdoutDropsLinesAndTellsHowManyLater) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int lines = 2 * LOG_BUFFER_CAPACITY / 100;
  std::string out;
  {
    std::optional<StdoutTo> redirect(std::in_place, fds[1]);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
      log_line(fmt::format("INFO {:06} {}", i, std::string(87, '.')));
    }
    // Without a reader a blocking log_line would never have come back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(flush_log(100ms));

    std::thread reader([&] {
      char chunk[4096];
      ssize_t n;
      while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, n);
    });
    EXPECT_TRUE(flush_log(10s));
    log_line("INFO after");
    EXPECT_TRUE(flush_log(10s));
    // Closing the last write ends lets the reader see the end.
    close(fds[1]);
    redirect.reset();
    reader.join();
  }
  close(fds[0]);

  std::istringstream text(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(text, line);) got.push_back(line);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.back(), "INFO after");
  // The lines that got through are the first ones, whole and in order;
  // the notice counts exactly the rest.
  const std::size_t kept = got.size() - 2;
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(got[i], fmt::format("INFO {:06} {}", i, std::string(87, '.')));
  }
  EXPECT_LT(kept, static_cast<std::size_t>(lines));
  EXPECT_EQ(got[kept], dropped_lines_notice(lines - kept));
}

// Points standard error at `fd` while it lives.
class StderrTo {
 public:
  explicit StderrTo(int fd) : saved_(dup(STDERR_FILENO)) {
    dup2(fd, STDERR_FILENO);
  }
  ~StderrTo() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_ = -1;
};

// Standard error is a pipe that nobody reads, then a reader comes back:
// the texts that fit come out exactly as given, and the count of the rest
// goes to standard output.
TEST(LogErrorTextTest, BlockedStderrDropsTextsAndCountsThemOnStdout) {
  const std::string MESSAGE = "ERROR TrellumClient reconnect attempt failed";
  corvane_test::ScopedTempDir dir;
  const std::string out_path = dir.file("stdout");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int texts =
      2 * static_cast<int>(ERROR_BUFFER_CAPACITY / MESSAGE.size());
  std::string err;
  {
    StdoutToFile out(out_path);
    std::optional<StderrTo> redirect(std::in_place, fds[1]);
    const std::uint64_t dropped_before = dropped_error_texts();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < texts; ++i) log_error_text(MESSAGE);
    // Without a reader a blocking write would never have come back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::uint64_t dropped = dropped_error_texts() - dropped_before;
    EXPECT_GT(dropped, 0u);

    std::thread reader([&] {
      char chunk[4096];
      ssize_t n;
      while ((n = read(fds[0], chunk, sizeof chunk)) > 0) err.append(chunk, n);
    });
    // The notice is the writer's last step once the reader is back.
    std::string notice;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notice.empty() && std::chrono::steady_clock::now() < deadline) {
      flush_log(1s);
      const std::string text = read_file(out_path);
      if (text.find("INFO Dropped") != std::string::npos) notice = text;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(notice, dropped_errors_notice(dropped) + "\n");
    EXPECT_EQ(dropped_errors_notice(dropped),
              fmt::format("INFO Dropped {} messages to standard error while "
                          "it was blocked",
                          dropped));
    close(fds[1]);
    redirect.reset();
    reader.join();
    std::string expected;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(texts) - dropped;
         ++i)
      expected += MESSAGE;
    EXPECT_EQ(err, expected);
  }
  close(fds[0]);
}

// What a process that ends writes to standard output, redirected to a file
// in the child by the statement.
struct ExitCase {
  const char* name;
  void (*end)();
  int status;
  std::string err;  // a regular expression
  std::string out;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class LogExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LogExitTest, LinesAlreadyAcceptedGoOutFirst) {
  const ExitCase& c = GetParam();
  corvane_test::ScopedTempDir dir;
  const std::string path = dir.file("stdout");
  EXPECT_EXIT(
      {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        log_line("INFO accepted");
        c.end();
      },
      ::testing::ExitedWithCode(c.status), c.err);
  EXPECT_EQ(read_file(path), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogExitTest,
    ::testing::Values(ExitCase{"Die", [] { die(3, "corvaned: fatal"); }, 3,
                               "^corvaned: fatal\n$", "INFO accepted\n"},
                      ExitCase{"DieOnStdout",
                               [] { die_on_stdout(2, "You must supply it."); },
                               2, "^$", "INFO accepted\nYou must supply it.\n"},
                      ExitCase{"NormalExit", [] { std::exit(0); }, 0, "^$",
                               "INFO accepted\n"},
                      // Standard error is a full pipe that nobody reads: the
                      // message is lost, the exit is not. The alarm turns a
                      // hang into a wrong status.
                      ExitCase{"DieWithBlockedStderr",
                               [] {
                                 int fds[2];
                                 if (pipe(fds) != 0) std::_Exit(90);
                                 fcntl(fds[1], F_SETFL, O_NONBLOCK);
                                 const std::string fill(4096, 'x');
                                 while (write(fds[1], fill.data(),
                                              fill.size()) > 0) {
                                 }
                                 fcntl(fds[1], F_SETFL, 0);
                                 dup2(fds[1], STDERR_FILENO);
                                 alarm(30);
                                 log_error_text("ERROR earlier");
                                 die(3, "corvaned: fatal");
                               },
                               3, "^$", "INFO accepted\n"}),
    [](const ::testing::TestParamInfo<ExitCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace corvaned
