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
      // The stream was handed to us non-blocking: wait as a blocking
      // write would.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

enum class Writer { kNotStarted, kRunning, kUnavailable };

// Standard output and the error stream.
enum class Stream { kOut, kErr };

struct LogState {
  explicit LogState(Stream which)
      : stream(which),
        fd(which == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO),
        buffer(
            which == Stream::kOut ? LOG_BUFFER_CAPACITY : ERROR_BUFFER_CAPACITY,
            which == Stream::kOut ? LogBuffer::Notice::kInStream
                                  : LogBuffer::Notice::kElsewhere) {}

  // Constant.
  const Stream stream;
  const int fd;

  std::mutex mu;
  std::condition_variable has_work;  // the writer waits here
  std::condition_variable wrote;     // flushes wait here
  // Guarded by mu.
  LogBuffer buffer;
  std::function<void(std::string_view)> capture_sink;  // standard output's
  Writer writer = Writer::kNotStarted;
};

// Never destroyed: the writer threads and the other threads may still log
// while the process exits. Replaced only in a child after fork(), which
// has one thread.
LogState*& log_state_pointer(Stream stream) {
  static LogState* out = new LogState(Stream::kOut);
  static LogState* err = new LogState(Stream::kErr);
  return stream == Stream::kOut ? out : err;
}

LogState& log_state(Stream stream) { return *log_state_pointer(stream); }

bool flush_state(LogState& s, std::chrono::steady_clock::time_point deadline);

[[noreturn]] void writer_main(Stream stream) {
  name_this_thread(stream == Stream::kOut ? "log writer" : "error writer");
  LogState& s = log_state(stream);
  try {
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
      s.has_work.wait(lock, [&] { return s.buffer.has_work(); });
      const std::string chunk = s.buffer.take();
      if (!chunk.empty()) {
        lock.unlock();
        write_all(s.fd, chunk);
        lock.lock();
      }
      s.buffer.written();
      const std::uint64_t dropped = s.buffer.take_dropped();
      s.wrote.notify_all();
      if (dropped > 0) {
        // Not under this lock: log_line() takes standard output's.
        lock.unlock();
        log_line(dropped_errors_notice(dropped));
        lock.lock();
      }
    }
  } catch (const std::exception& e) {
    // Without the writer no line would ever reach its stream again.
    die(1, fmt::format("corvaned: log writer failed: {}", e.what()));
  } catch (...) {
    die(1, "corvaned: log writer failed");
  }
}

// A child made by fork() has no writer threads, and the lines held belong
// to the parent, which writes them. The child gets fresh states: the old
// ones' condition variables may count waiters of the parent's threads, and
// signalling them would hang. Both locks are taken in one order.
void prepare_fork() {
  log_state(Stream::kOut).mu.lock();
  log_state(Stream::kErr).mu.lock();
}
void after_fork_in_parent() {
  log_state(Stream::kErr).mu.unlock();
  log_state(Stream::kOut).mu.unlock();
}
void after_fork_in_child() {
  // The old ones are left as they are, locked, and kept where leak
  // checkers find them.
  static LogState* abandoned[2] = {nullptr, nullptr};
  abandoned[0] = log_state_pointer(Stream::kOut);
  abandoned[1] = log_state_pointer(Stream::kErr);
  auto* const out = new LogState(Stream::kOut);
  out->capture_sink = std::move(abandoned[0]->capture_sink);
  log_state_pointer(Stream::kOut) = out;
  log_state_pointer(Stream::kErr) = new LogState(Stream::kErr);
}

// Starts the writer thread of `s` unless it runs or can't be started;
// returns whether it runs. Called with s.mu held.
bool ensure_writer(LogState& s) {
  if (s.writer == Writer::kNotStarted) {
    try {
      std::thread(writer_main, s.stream).detach();
      s.writer = Writer::kRunning;
      // Both run once per process: a child after fork() inherits them.
      static const bool registered = [] {
        pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
        std::atexit([] {
          flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
          flush_state(
              log_state(Stream::kErr),
              std::chrono::steady_clock::now() + LOG_FLUSH_WAIT_BEFORE_EXIT);
        });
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
void write_held_lines(LogState& s) {
  while (s.buffer.has_work()) {
    const std::string chunk = s.buffer.take();
    write_all(s.fd, chunk);
    s.buffer.written();
    if (chunk.empty()) break;  // nothing but a count, and no writer to say it
  }
}

// Waits until everything that `s` accepted before the call is written, at
// most until `deadline`; returns whether it all was.
bool flush_state(LogState& s, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(s.mu);
  const std::uint64_t target = s.buffer.flush_target();
  if (s.writer != Writer::kRunning) return s.buffer.written_bytes() >= target;
  return s.wrote.wait_until(lock, deadline,
                            [&] { return s.buffer.written_bytes() >= target; });
}

// Adds the fatal `message` and a line end to the error stream, whatever
// its buffer holds, and has it written.
void add_fatal_message(std::string_view message) {
  LogState& s = log_state(Stream::kErr);
  const std::lock_guard<std::mutex> lock(s.mu);
  s.buffer.add_always(message);
  if (ensure_writer(s)) {
    s.has_work.notify_one();
  } else {
    write_held_lines(s);
  }
}

}  // namespace

std::string dropped_lines_notice(std::uint64_t dropped) {
  return fmt::format(
      "INFO Dropped {} log lines while standard output was blocked", dropped);
}

std::string dropped_errors_notice(std::uint64_t dropped) {
  return fmt::format(
      "INFO Dropped {} messages to standard error while it was blocked",
      dropped);
}

bool LogBuffer::add(std::string_view line) { return add_bytes(line, true); }

bool LogBuffer::add_text(std::string_view text) {
  return add_bytes(text, false);
}

bool LogBuffer::add_bytes(std::string_view text, bool line_end) {
  const std::size_t size = text.size() + (line_end ? 1 : 0);
  if (dropped_ > 0 || pending_.size() + in_flight_ + size > capacity_) {
    ++dropped_;
    ++dropped_total_;
    return false;
  }
  append(text, line_end);
  return true;
}

void LogBuffer::add_always(std::string_view line) {
  // Everything pending was accepted before the first dropped line.
  if (dropped_ > 0 && notice_ == Notice::kInStream) {
    append(dropped_lines_notice(dropped_));
    dropped_ = 0;
  }
  append(line);
}

bool LogBuffer::has_work() const {
  return !pending_.empty() || (dropped_ > 0 && in_flight_ == 0);
}

std::uint64_t LogBuffer::take_dropped() {
  if (notice_ != Notice::kElsewhere || !pending_.empty() || in_flight_ > 0) {
    return 0;
  }
  return std::exchange(dropped_, 0);
}

std::string LogBuffer::take() {
  std::string chunk;
  if (!pending_.empty()) {
    chunk.swap(pending_);
  } else if (dropped_ > 0 && in_flight_ == 0 && notice_ == Notice::kInStream) {
    append(dropped_lines_notice(dropped_));
    dropped_ = 0;
    chunk.swap(pending_);
  }
  in_flight_ += chunk.size();
  return chunk;
}

std::uint64_t LogBuffer::flush_target() const {
  if (dropped_ == 0 || notice_ == Notice::kElsewhere) return added_bytes_;
  return added_bytes_ + dropped_lines_notice(dropped_).size() + 1;
}

void LogBuffer::written() {
  written_bytes_ += in_flight_;
  in_flight_ = 0;
}

void LogBuffer::append(std::string_view text, bool line_end) {
  pending_.append(text);
  if (line_end) pending_.push_back('\n');
  added_bytes_ += text.size() + (line_end ? 1 : 0);
}

void log_line(std::string_view line) {
  LogState& s = log_state(Stream::kOut);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.capture_sink) {
    s.capture_sink(line);
    return;
  }
  if (!ensure_writer(s)) {
    s.buffer.add_always(line);
    write_held_lines(s);
    return;
  }
  s.buffer.add(line);
  // Also after a drop: the writer may be idle with a notice to write.
  s.has_work.notify_one();
}

void log_error_text(std::string_view text) {
  LogState& s = log_state(Stream::kErr);
  std::lock_guard<std::mutex> lock(s.mu);
  if (!ensure_writer(s)) {
    write_held_lines(s);  // a fatal message, if one waits
    write_all(s.fd, text);
    return;
  }
  s.buffer.add_text(text);
  s.has_work.notify_one();
}

std::uint64_t dropped_log_lines() {
  LogState& s = log_state(Stream::kOut);
  std::lock_guard<std::mutex> lock(s.mu);
  return s.buffer.dropped_total();
}

std::uint64_t dropped_error_texts() {
  LogState& s = log_state(Stream::kErr);
  std::lock_guard<std::mutex> lock(s.mu);
  return s.buffer.dropped_total();
}

bool flush_log(std::chrono::milliseconds max_wait) {
  return flush_state(log_state(Stream::kOut),
                     std::chrono::steady_clock::now() + max_wait);
}

namespace {

// Ends the process with `status` once the error stream's texts are out, at
// most LOG_FLUSH_WAIT_BEFORE_EXIT from now.
[[noreturn]] void exit_after_errors(int status) {
  flush_state(log_state(Stream::kErr),
              std::chrono::steady_clock::now() + LOG_FLUSH_WAIT_BEFORE_EXIT);
  // Other threads may be inside the queues or a check: skip destructors.
  std::_Exit(status);
}

}  // namespace

void die(int status, std::string_view message) {
  // Standard output's lines first, so that where both streams end up in
  // one place the message comes after the lines that led to it.
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  add_fatal_message(message);
  exit_after_errors(status);
}

void die_at_once(int status, std::string_view message,
                 std::chrono::milliseconds max_wait) {
  add_fatal_message(message);
  flush_state(log_state(Stream::kErr),
              std::chrono::steady_clock::now() + max_wait);
  std::_Exit(status);
}

void exit_after_log(int status) {
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  exit_after_errors(status);
}

void die_on_stdout(int status, std::string_view message) {
  {
    LogState& s = log_state(Stream::kOut);
    std::lock_guard<std::mutex> lock(s.mu);
    // Never to a capture sink: the message is the process's last word.
    s.buffer.add_always(message);
    if (ensure_writer(s)) {
      s.has_work.notify_one();
    } else {
      write_held_lines(s);
    }
  }
  flush_log(LOG_FLUSH_WAIT_BEFORE_EXIT);
  exit_after_errors(status);
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink) {
  LogState& s = log_state(Stream::kOut);
  std::lock_guard<std::mutex> lock(s.mu);
  previous_ = std::exchange(s.capture_sink, std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = log_state(Stream::kOut);
  std::lock_guard<std::mutex> lock(s.mu);
  s.capture_sink = std::move(previous_);
}

}  // namespace corvaned
