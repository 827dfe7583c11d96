// Running real programs from tests: to completion with their output
// captured, or in the background while the test talks to them.
//
// Processes are ended only by the PID this code got when it started them.
// A program starts with SIGPIPE at its default action, even when the test
// program ignores it.
#ifndef TESTS_SUPPORT_SUBPROCESS_H_
#define TESTS_SUPPORT_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

struct RunResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;  // empty: the test's own working directory
  std::chrono::milliseconds timeout{30000};
  std::string stdin_text;
};

// Runs argv[0] (found on PATH when it has no slash) to completion, killing
// it when it outlives the timeout.
RunResult run_process(const std::vector<std::string>& argv,
                      const RunOptions& options = {});

// A program running in the background. Its standard output and error are
// read through pipes. The destructor ends it (SIGTERM, then SIGKILL) and
// reaps it.
class ChildProcess {
 public:
  // `stdout_pipe_size`, when given, is the size in bytes (the kernel rounds
  // it up to a page) of the pipe that carries standard output, set before
  // the program starts; for tests that fill that pipe.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::string& cwd = {},
                        std::optional<int> stdout_pipe_size = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next whole line of standard output, without its line end, or
  // nullopt when none arrived within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Waits until standard output holds a line containing `needle`; returns
  // that line, or nullopt on timeout. Earlier lines are consumed.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout);

  // Everything read from standard error so far (reads what is pending).
  std::string err();

  // Waits until standard error holds a whole line containing `needle` that
  // no earlier call returned; returns that line, or nullopt on timeout or
  // when standard error ends first. err() still returns every line. For
  // programs that report readiness on standard error.
  std::optional<std::string> wait_for_err_line(
      const std::string& needle, std::chrono::milliseconds timeout);

  // Sends `signal` to the process.
  void signal(int sig);

  // Waits for the process to end; returns its status as RunResult does, or
  // nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::size_t err_scanned_ = 0;  // err_buf_ up to here was searched
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_SUBPROCESS_H_
