// Log lines on standard output, messages on the error stream, and the one
// way the daemon ends on a fatal error.
//
// log_line() never waits for standard output. It adds the line to a bounded
// buffer in memory, and one writer thread (started by the first line) writes
// the buffer to file descriptor 1 with blocking writes. A reader of standard
// output that stops reading (a pipe nobody drains, a stopped terminal)
// therefore stalls only the writer, never the checks, the result stage or
// the main loop. While the buffer is full, new lines are dropped and
// counted; once the reader is back and everything held has been written,
// the writer writes the line of dropped_lines_notice() with the count
// before any later line.
//
// The error stream (file descriptor 2) has a buffer and a writer thread of
// its own, alike: log_error_text() never waits for it either. Its texts go
// out exactly as given, line end or none (the event client's message has
// none). Messages that did not fit are counted, and once the error stream's
// reader is back and everything held has been written, the line of
// dropped_errors_notice() goes to standard output, so that the error
// stream carries nothing but its own texts. Fatal messages go through the
// same buffer, behind the messages before them, and the process ends
// within a bounded wait whether or not they could be written.
//
// Thread safety: every function here may be called from any thread. A line
// is written whole, with its line end, so lines of different threads never
// interleave, and lines come out in the order in which log_line() accepted
// them; the same holds for the error stream's texts.
#ifndef CORVANED_LOG_H_
#define CORVANED_LOG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvaned {

// The most bytes of log lines, line ends included, held for a blocked
// standard output: about ten thousand lines of a hundred bytes.
inline constexpr std::size_t LOG_BUFFER_CAPACITY = 1024 * 1024;

// The longest die(), die_on_stdout() or a normal exit waits for the lines
// already accepted to be written.
inline constexpr std::chrono::milliseconds LOG_FLUSH_WAIT_BEFORE_EXIT{2000};

// Adds `line` and a line end to the buffer of standard output, or hands it
// to the capture sink installed by a test. Never blocks beyond the log's
// lock: when the buffer is full the line is dropped and counted. When no
// writer thread can be started, writes the line itself, blocking as long
// as standard output does.
void log_line(std::string_view line);

// Waits until every line accepted before the call, and the notice of the
// lines dropped before it, has been written to standard output (or failed
// to be), at most `max_wait`. Returns whether they all were. Lines handed
// to a capture sink are not waited for.
bool flush_log(std::chrono::milliseconds max_wait);

// The most bytes of the error stream's texts held while nobody reads it:
// about 1,500 of the event client's messages, which come one per dropped
// event; fatal messages are held beyond it.
inline constexpr std::size_t ERROR_BUFFER_CAPACITY = 64 * 1024;

// Adds `text`, exactly as given (no line end is added), to the buffer of
// the error stream. Never blocks beyond the buffer's lock: when the buffer
// is full, the text is dropped and counted. When no writer thread can be
// started, writes the text itself, blocking as long as the error stream
// does.
void log_error_text(std::string_view text);

// Lines dropped from standard output, and texts from the error stream,
// since the process started: for the metrics.
std::uint64_t dropped_log_lines();
std::uint64_t dropped_error_texts();

// Ends the process at once with `status`, after the lines already accepted
// have been written (waiting at most LOG_FLUSH_WAIT_BEFORE_EXIT for them)
// and then `message` and a line end have been written to the error stream
// behind the texts it holds (waiting at most LOG_FLUSH_WAIT_BEFORE_EXIT
// again: a blocked error stream loses the message, not the exit). Other
// threads are not stopped or joined and no destructors run: queued and
// running checks are dropped.
[[noreturn]] void die(int status, std::string_view message);

// Ends the process with `status` as soon as `message` and a line end have
// been written to the error stream behind the texts it holds, or after
// `max_wait`, whichever comes first; lines held for standard output are
// not waited for. For an operator who wants the process gone now.
[[noreturn]] void die_at_once(int status, std::string_view message,
                              std::chrono::milliseconds max_wait);

// Like die(), but the message goes to standard output after the lines
// already accepted (the missing-option messages and the help listing do).
// The message is never dropped; it may be lost only when standard output
// stays blocked for LOG_FLUSH_WAIT_BEFORE_EXIT.
[[noreturn]] void die_on_stdout(int status, std::string_view message);

// Ends the process with `status` after the lines already accepted have been
// written (waiting at most LOG_FLUSH_WAIT_BEFORE_EXIT for them), and the
// error stream's texts as well (as long again at most). Like die(), stops
// no thread and runs no destructor.
[[noreturn]] void exit_after_log(int status);

// The line the writer writes after lines were dropped; operators' tools may
// look for it, so the text stays as it is.
std::string dropped_lines_notice(std::uint64_t dropped);

// The line written to standard output once the error stream is back after
// `dropped` of its texts were dropped.
std::string dropped_errors_notice(std::uint64_t dropped);

// The bookkeeping of the standard-output buffer, kept apart from the lock,
// the writer thread and the I/O so that its tests need none of them.
//
// Holds the bytes that are accepted and not yet written, at most
// `capacity`, counting the bytes the writer is writing. A line that does
// not fit is dropped and counted, and so is every later line until
// everything held has been written; then, with Notice::kInStream, take()
// gives the notice of dropped_lines_notice() with the count before
// anything accepted later, and with Notice::kElsewhere take_dropped()
// hands the count over for the caller to report elsewhere.
//
// Not thread safe: log.cc holds its lock around every call.
class LogBuffer {
 public:
  enum class Notice { kInStream, kElsewhere };

  explicit LogBuffer(std::size_t capacity, Notice notice = Notice::kInStream)
      : capacity_(capacity), notice_(notice) {}

  // Adds `line` and a line end and returns true, or drops and counts it
  // and returns false.
  bool add(std::string_view line);

  // As add(), but `text` goes in as it is, with no line end added.
  bool add_text(std::string_view text);

  // Adds `line` and a line end whatever the capacity and even while lines
  // are dropped, behind the notice of any lines dropped before it. For
  // die_on_stdout()'s message only, so that the buffer stays bounded.
  void add_always(std::string_view line);

  // Whether take() or take_dropped() has anything to give.
  bool has_work() const;

  // The bytes to write next, oldest first: everything held, or the notice
  // when lines were dropped and everything held before them is written.
  // Empty when there is nothing to write. The bytes count against the
  // capacity until written() is called; one take() at a time.
  std::string take();

  // The bytes of the last take() are out (or lost to a write error).
  void written();

  // The written_bytes() at which every line accepted so far, and the
  // notice of the lines dropped so far, is out: the notice directly follows
  // what is held, and a later count only makes it longer.
  std::uint64_t flush_target() const;

  // Bytes ever written (or lost to a write error), notices included.
  std::uint64_t written_bytes() const { return written_bytes_; }

  // Lines dropped since the last notice was taken.
  std::uint64_t dropped() const { return dropped_; }

  // Lines dropped ever.
  std::uint64_t dropped_total() const { return dropped_total_; }

  // With Notice::kElsewhere: the lines dropped since the last call, once
  // everything held before them is written, and from then on lines are
  // accepted again; 0 while there is nothing to report yet (or with
  // Notice::kInStream, whose notice take() gives).
  std::uint64_t take_dropped();

 private:
  bool add_bytes(std::string_view text, bool line_end);
  void append(std::string_view text, bool line_end = true);

  std::size_t capacity_;
  Notice notice_;
  std::string pending_;        // accepted, not yet taken
  std::size_t in_flight_ = 0;  // taken, not yet written
  std::uint64_t dropped_ = 0;  // since the last notice
  std::uint64_t dropped_total_ = 0;
  std::uint64_t added_bytes_ = 0;
  std::uint64_t written_bytes_ = 0;
};

// Sends every log_line() of the process to `sink` instead of standard output
// while it lives; the sink is called under the log's lock, before log_line()
// returns. Meant for tests; not thread safe against itself.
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
