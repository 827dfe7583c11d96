// HTTP servers on loopback written on bare sockets, for answers that depend
// on how the bytes cross the wire, which no HTTP server library lets a test
// control: a body sent in pieces with pauses between them, a body that
// never ends, and one connection kept open for every request that comes
// over it.
//
// Both listen on 127.0.0.1, on a port of the kernel's choosing, from
// construction on, so a client may connect at once, and serve on a thread
// of their own whose every wait is bounded (IO_LIMIT_MS). Not thread safe:
// one test thread owns each. Constructors throw std::runtime_error when no
// socket can be had.
#ifndef TESTS_SUPPORT_RAW_HTTP_SERVERS_H_
#define TESTS_SUPPORT_RAW_HTTP_SERVERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane_test {

// A socket descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void reset();

 private:
  int fd_;
};

// An HTTP server for one request: it reads the request head, sends `head`,
// then each of `parts` with a send() of its own, `gap` after the one before.
// With TCP_NODELAY every part leaves the moment it is sent, so the client
// really gets the answer piece by piece. (httplib's server can't do this:
// for a client that accepts br or gzip it compresses a streamed body, and
// the compressor holds the pieces back until the last one.)
//
// A failure of its own (no client, no whole request head) is reported to
// GoogleTest as a failure of the running test. The destructor cuts the
// pauses short and joins.
class TricklingServer {
 public:
  TricklingServer(std::string head, std::vector<std::string> parts,
                  std::chrono::milliseconds gap);
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  // "http://127.0.0.1:PORT/page".
  std::string url() const;

 private:
  static constexpr int IO_LIMIT_MS = 10000;

  void serve();
  int accept_client();
  static void read_request_head(int fd);
  // False when the client has gone, which a client that gave up does; its
  // caller's checks tell that story, not this thread.
  static bool send_all(int fd, std::string_view data);
  // Waits out the gap; false when the server is being stopped.
  bool pause();

  // Constant after construction.
  const std::string head_;
  const std::vector<std::string> parts_;
  const std::chrono::milliseconds gap_;
  int port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
};

// A page that never ends, as a stream or a camera's picture feed: every
// client that connects gets a 200 head without a length, once its request
// head is in, and then one byte of body every `gap`, for as long as the
// server lives. Each wait of a client (for a byte, for the end of a
// request head) is thus far below any time-out, and the answer never
// completes. Serves any number of clients from one thread; a client that
// goes is forgotten. The destructor ends every connection and joins.
class EndlessPage {
 public:
  explicit EndlessPage(std::chrono::milliseconds gap);
  ~EndlessPage();
  EndlessPage(const EndlessPage&) = delete;
  EndlessPage& operator=(const EndlessPage&) = delete;

  // "http://127.0.0.1:PORT/stream".
  std::string url() const;

  // How many connections have come so far. Any thread.
  int connections() const { return connections_.load(); }

 private:
  void serve();

  // Constant after construction.
  const std::chrono::milliseconds gap_;
  int port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An HTTP server for one connection that it keeps open: it answers every
// request on it with "kept" until the client ends the connection, and notes
// how many requests came and how the client ended it. It never accepts a
// second connection, so a client that does not reuse the first waits in
// vain for an answer. The destructor joins its thread, which ends within
// IO_LIMIT_MS of the last thing the client did.
class KeepAliveServer {
 public:
  static constexpr int IO_LIMIT_MS = 10000;

  enum class End {
    NONE,   // the client kept the connection open for IO_LIMIT_MS
    CLOSE,  // an orderly close
    RESET,
  };
  struct Outcome {
    int requests = 0;
    End end = End::NONE;
  };

  KeepAliveServer();
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  // "http://127.0.0.1:PORT/page".
  std::string url() const;

  // Waits until the connection has ended, or stayed idle for IO_LIMIT_MS,
  // and says what came over it.
  Outcome outcome();

 private:
  Outcome serve();

  // Constant after construction.
  int port_ = 0;  // before listener_, which sets it
  UniqueFd listener_;
  std::thread thread_;
  // Written by the thread, read once it has been joined.
  Outcome outcome_;
};

// GoogleTest's name for `end`.
void PrintTo(KeepAliveServer::End end, std::ostream* os);

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_RAW_HTTP_SERVERS_H_
