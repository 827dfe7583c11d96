#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace corvane_test {
namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            int in_fd, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Own process group, so that a kill of the test never reaches it and
    // its ending never reaches the test.
    setpgid(0, 0);
    // An ignored signal stays ignored across exec: a test program that
    // ignores SIGPIPE must not hand that on, or a test of a program's own
    // SIGPIPE handling would pass whatever the program does. Likewise
    // SIGINT, which a suite started in the background of a script inherits
    // ignored, and which a daemon then keeps ignored.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Reads what is available on `fd` into `buf`; returns false at end of data.
bool drain(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return true;  // EAGAIN
  }
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv,
                      const RunOptions& options) {
  // Close-on-exec, so that the child holds only its own ends (dup2 clears
  // the flag there): a child holding the write end of its own standard
  // input would never see that input end.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid =
      spawn(argv, options.cwd, in_pipe[0], out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // Small inputs only: the pipe buffer takes them whole.
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto n =
        write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  RunResult result;
  const auto deadline = Clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      out_open = drain(out_pipe[0], result.out);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      err_open = drain(err_pipe[0], result.err);
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = decode_status(raw);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::string& cwd,
                           std::optional<int> stdout_pipe_size) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  if (stdout_pipe_size &&
      fcntl(out_pipe[0], F_SETPIPE_SZ, *stdout_pipe_size) < 0) {
    const int err = errno;
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    errno = err;
    throw std::runtime_error(std::string("F_SETPIPE_SZ: ") +
                             std::strerror(errno));
  }
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(argv, cwd, devnull, out_pipe[1], err_pipe[1]);
  close(devnull);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::milliseconds(5000))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(timeout.count()));
  if (n <= 0) return;
  if (out_fd_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
    if (!drain(out_fd_, out_buf_)) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }
  if (err_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
    if (!drain(err_fd_, err_buf_)) {
      close(err_fd_);
      err_fd_ = -1;
    }
  }
}

std::optional<std::string> ChildProcess::read_line(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return std::nullopt;
    if (out_fd_ < 0) {
      // Output ended; keep stderr flowing but no line can come.
      pump(std::chrono::milliseconds(0));
      return std::nullopt;
    }
    pump(left);
  }
}

std::optional<std::string> ChildProcess::wait_for_line(
    const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string ChildProcess::err() {
  if (err_fd_ >= 0) pump(std::chrono::milliseconds(0));
  return err_buf_;
}

std::optional<std::string> ChildProcess::wait_for_err_line(
    const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (auto nl = err_buf_.find('\n', err_scanned_); nl != std::string::npos;
         nl = err_buf_.find('\n', err_scanned_)) {
      std::string line = err_buf_.substr(err_scanned_, nl - err_scanned_);
      err_scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || err_fd_ < 0) return std::nullopt;
    pump(left);
  }
}

void ChildProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode_status(raw);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes from filling while the child finishes.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace corvane_test
