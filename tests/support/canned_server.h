// A TCP server on loopback that gives every connection the same bytes,
// whatever it asked: for answers no HTTP server library would send (a line
// that is not HTTP) and for large bodies served to many clients at once.
//
//   CannedServer garbage("garbage\r\n\r\n");
//   client.get(garbage.url());  // the client sees the bytes as sent
//
// It listens on 127.0.0.1, a port of the kernel's choosing, from
// construction on, so a client may connect at once. Each connection gets a
// thread of its own, which reads the request head (up to the first blank
// line, or until the client stops sending or 10 s pass), writes the head
// and the body, and closes the connection. The body is shared, never
// copied per connection.
//
// Not thread safe: one test thread owns it. The destructor stops accepting,
// cuts short every transfer still running and joins every thread.
#ifndef TESTS_SUPPORT_CANNED_SERVER_H_
#define TESTS_SUPPORT_CANNED_SERVER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane_test {

class CannedServer {
 public:
  // Throws std::runtime_error when no socket can be had.
  explicit CannedServer(std::string head,
                        std::shared_ptr<const std::string> body = nullptr);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;

 private:
  void accept_loop();
  void serve(int fd) const;

  // Constant after construction.
  std::string head_;
  std::shared_ptr<const std::string> body_;
  int listen_fd_ = -1;
  int port_ = 0;

  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> servers_;  // guarded by mu_
};

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_CANNED_SERVER_H_
