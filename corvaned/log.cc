#include "corvaned/log.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "corvaned/thread_name.h"

namespace corvaned {
namespace {

// Writes all of `data` to `fd`, blocking as long as the reader makes it.
// A write error (a reader that hung up, a closed descriptor) loses the rest
// of `data`, as a failed write of standard output always has.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output was handed to us non-blocking: wait as a blocking
      // write would.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

enum class Writer { kNotStarted, kRunning, kUnavailable };

struct LogState {
  std::mutex mu;
  std::condition_variable has_work;  // the writer waits here
  std::condition_variable wrote;     // flushes wait here
  // Guarded by mu.
  LogBuffer buffer{LOG_BUFFER_CAPACITY};
  std::function<void(std::string_view)> capture_sink;
  Writer writer = Writer::kNotStarted;
};

// Never destroyed: the writer thread and the other threads may still log
// while the process exits. Replaced only in a child after fork(), which
// has one thread.
LogState*& log_state_pointer() {
  static LogState* state = new LogState;
  return state;
}

LogState& log_state() { return *log_state_pointer(); }

[[noreturn]] void writer_main() {
  name_this_thread("log writer");
  LogState& s = log_state();
  try {
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
      s.has_work.wait(lock, [&] { return s.buffer.has_work(); });
      const std::string chunk = s.buffer.take();
      lock.unlock();
      write_all(STDOUT_FILENO, chunk);
      lock.lock();
      s.buffer.written();
      s.wrote.notify_all();
    }
  } catch (const std::exception& e) {
    // Without the writer no line would ever reach standard output again.
    die(1, fmt::format("corvaned: log writer failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: log writer failed");
  }
}

// A child made by fork() has no writer thread, and the lines held belong
// to the parent, which writes them. The child gets a fresh state: the old
// one's condition variables may count waiters of the parent's threads, and
// signalling them would hang.
void prepare_fork() { log_state().mu.lock(); }
void after_fork_in_parent() { log_state().mu.unlock(); }
void after_fork_in_child() {
  // The old one is left as it is, locked, and kept where leak checkers
  // find it.
  static LogState* abandoned = nullptr;
  abandoned = log_state_pointer();
  LogState* const fresh = new LogState;
  fresh->capture_sink = std::move(abandoned->capture_sink);
  log_state_pointer() = fresh;
}

// Starts the writer thread unless it runs or can't be started; returns
// whether it runs. Called with s.mu held.
bool ensure_writer(LogState& s) {
  if (s.writer == Writer::kNotStarted) {
    try {
      std::thread(writer_main).detach();
      s.writer = Writer::kRunning;
      // Both run once per process: a child after fork() inherits them.
      static const bool registered = [] {
        pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
        std::atexit([] { flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT); });
        return true;
      }();
      (void)registered;
    } catch (const std::system_error&) {
      s.writer = Writer::kUnavailable;
    }
  }
  return s.writer == Writer::kRunning;
}

// Without a writer thread (none could be started), the calling thread
// writes what is held itself and blocks until it is written: a line is
// never dropped for want of a thread.
void write_held_lines(LogBuffer& buffer) {
  while (buffer.has_work()) {
    write_all(STDOUT_FILENO, buffer.take());
    buffer.written();
  }
}

}  // namespace

std::string dropped_lines_notice(std::uint64_t dropped) {
  return fmt::format(
      "INFO Dropped {} log lines while standard output was blocked", dropped);
}

bool LogBuffer::add(std::string_view line) {
  if (dropped_ > 0 ||
      pending_.size() + in_flight_ + line.size() + 1 > capacity_) {
    ++dropped_;
    return false;
  }
  append(line);
  return true;
}

void LogBuffer::add_always(std::string_view line) {
  // Everything pending was accepted before the first dropped line.
  if (dropped_ > 0) {
    append(dropped_lines_notice(dropped_));
    dropped_ = 0;
  }
  append(line);
}

bool LogBuffer::has_work() const {
  return !pending_.empty() || (dropped_ > 0 && in_flight_ == 0);
}

std::string LogBuffer::take() {
  std::string chunk;
  if (!pending_.empty()) {
    chunk.swap(pending_);
  } else if (dropped_ > 0 && in_flight_ == 0) {
    append(dropped_lines_notice(dropped_));
    dropped_ = 0;
    chunk.swap(pending_);
  }
  in_flight_ += chunk.size();
  return chunk;
}

std::uint64_t LogBuffer::flush_target() const {
  if (dropped_ == 0) return added_bytes_;
  return added_bytes_ + dropped_lines_notice(dropped_).size() + 1;
}

void LogBuffer::written() {
  written_bytes_ += in_flight_;
  in_flight_ = 0;
}

void LogBuffer::append(std::string_view line) {
  pending_.append(line);
  pending_.push_back('\n');
  added_bytes_ += line.size() + 1;
}

void log_line(std::string_view line) {
  LogState& s = log_state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.capture_sink) {
    s.capture_sink(line);
    return;
  }
  if (!ensure_writer(s)) {
    s.buffer.add_always(line);
    write_held_lines(s.buffer);
    return;
  }
  s.buffer.add(line);
  // Also after a drop: the writer may be idle with a notice to write.
  s.has_work.notify_one();
}

bool flush_log(std::chrono::milliseconds max_wait) {
  LogState& s = log_state();
  std::unique_lock<std::mutex> lock(s.mu);
  const std::uint64_t target = s.buffer.flush_target();
  if (s.writer != Writer::kRunning) return s.buffer.written_bytes() >= target;
  return s.wrote.wait_for(lock, max_wait,
                          [&] { return s.buffer.written_bytes() >= target; });
}

void die(int status, std::string_view message) {
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  std::string whole(message);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
  // Other threads may be inside the queues or a check: skip destructors.
  std::_Exit(status);
}

void exit_after_log(int status) {
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  std::fflush(stderr);
  std::_Exit(status);
}

void die_on_stdout(int status, std::string_view message) {
  {
    LogState& s = log_state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Never to a capture sink: the message is the process's last word.
    s.buffer.add_always(message);
    if (ensure_writer(s)) {
      s.has_work.notify_one();
    } else {
      write_held_lines(s.buffer);
    }
  }
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  std::fflush(stderr);
  std::_Exit(status);
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink) {
  LogState& s = log_state();
  std::lock_guard<std::mutex> lock(s.mu);
  previous_ = std::exchange(s.capture_sink, std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = log_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.capture_sink = std::move(previous_);
}

}  // namespace corvaned
