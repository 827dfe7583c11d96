// Log lines on standard output, and the one way the daemon ends on a fatal
// error.
//
// Thread safety: every function here may be called from any thread. A line
// is written whole, with its line end, and flushed before the call returns,
// so lines of different threads never interleave.
#ifndef CORVANED_LOG_H_
#define CORVANED_LOG_H_

#include <functional>
#include <string>
#include <string_view>

namespace corvaned {

// Writes `line` and a line end to standard output (or to the capture sink
// installed by a test) and flushes.
void log_line(std::string_view line);

// Ends the process at once with `status`, after writing `message` and a line
// end to the error stream. Other threads are not stopped or joined and no
// destructors run: queued and running checks are dropped.
[[noreturn]] void die(int status, std::string_view message);

// Like die(), but the message goes to standard output (the missing-option
// messages do).
[[noreturn]] void die_on_stdout(int status, std::string_view message);

// Sends every log_line() of the process to `sink` instead of standard output
// while it lives. Meant for tests; not thread safe against itself.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view)> sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace corvaned

#endif  // CORVANED_LOG_H_
