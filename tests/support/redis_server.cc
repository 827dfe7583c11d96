/*
 * Runs a redis-server child process and talks to it in the Redis protocol over a plain blocking
 * socket. The constructor tries one address after another until try_start() gets a server that
 * answers; stop() and start() later end and renew the process on that same host_. A non-null
 * process_ is what counts as running. command() opens a connection for each call, sends the
 * arguments and decodes one reply.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace corvane_test {
namespace {

using std::chrono::milliseconds;

class Socket {
 public:
  explicit Socket(const std::string& host, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Set before connect(), which on Linux the send time-out bounds as well. A server that hangs
    // then ends in an exception, not in a stuck test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // The destructor does not run for an object whose constructor throws, so the descriptor is
      // closed by hand.
      close(fd_);
      throw std::runtime_error("connect to redis at " + host + " failed");
    }
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write to redis failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      line.push_back(read_byte());
    }
    line.resize(line.size() - 2);
    return line;
  }

  // Counts bytes and does not look for a line end, so a value may itself contain CR LF.
  std::string read_exact(std::size_t n) {
    std::string data;
    while (data.size() < n) data.push_back(read_byte());
    return data;
  }

 private:
  char read_byte() {
    // Reads from the socket only when the buffer is used up; bytes that came along with an earlier
    // line wait here for the next call. A closed connection and a time-out both throw.
    if (pos_ == buf_.size()) {
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("no answer from redis");
      buf_.assign(chunk, static_cast<std::size_t>(n));
      pos_ = 0;
    }
    return buf_[pos_++];
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace

RedisServer::RedisServer() {
  // An address whose port something took after the search looked is held
  // on to until the search is over, so that it is not offered again.
  std::vector<DedicatedAddress> taken;
  for (;;) {
    DedicatedAddress address = dedicated_address(port());
    // try_start() binds to and connects to host_, so it is set before each attempt.
    host_ = address.host();
    if (try_start()) {
      address_ = std::move(address);
      return;
    }
    taken.push_back(std::move(address));
  }
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::try_start() {
  auto process = std::make_unique<ChildProcess>(std::vector<std::string>{
      "redis-server", "--bind", host_, "--port", "6379", "--save", "",
      "--appendonly", "no", "--protected-mode", "no", "--daemonize", "no",
      "--dir", dir_.path().string(), "--logfile", "", "--loglevel", "notice"});
  if (!process->wait_for_line("Ready to accept connections",
                              milliseconds(15000))) {
    return false;  // the destructor ends it, by its PID
  }
  // Kept only once the ready line has come: after a failed wait process_ is still null, so
  // running() is false and start() may try again.
  process_ = std::move(process);
  if (command({"PING"}) != "PONG") {
    stop();
    return false;
  }
  return true;
}

void RedisServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->wait(milliseconds(10000))) {
    // SIGKILL can't be caught or ignored, so it ends a server that outlasts the 10 s given to
    // SIGTERM.
    process_->signal(SIGKILL);
    process_->wait(milliseconds(10000));
  }
  process_.reset();
}

void RedisServer::start() {
  if (process_) return;
  if (!try_start()) {
    throw std::runtime_error("redis-server did not start again on " + host_);
  }
}

std::optional<std::string> RedisServer::command(
    const std::vector<std::string>& argv) {
  Socket socket(host_, port());
  // An array of strings, each with its length in bytes before it: {"GET", "k"} becomes
  // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Thanks to the lengths, arguments may hold blanks and line
  // ends.
  std::string request = "*" + std::to_string(argv.size()) + "\r\n";
  for (const std::string& arg : argv) {
    request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  socket.write_all(request);
  const std::string head = socket.read_line();
  if (head.empty()) throw std::runtime_error("empty answer from redis");
  const std::string rest = head.substr(1);
  // The first byte tells the kind of reply. An integer stays text, so ":3" gives "3".
  switch (head[0]) {
    case '+':
    case ':':
      return rest;
    case '-':
      throw std::runtime_error("redis: " + rest);
    case '$': {
      const long len = std::stol(rest);
      // Nil is "$-1", with no data after it, so reading on would wait in vain.
      if (len < 0) return std::nullopt;
      std::string value = socket.read_exact(static_cast<std::size_t>(len));
      // The length leaves out the closing CR LF: for "$5\r\nhello\r\n" five bytes are the value
      // and two more end it.
      socket.read_exact(2);
      return value;
    }
    // Arrays end up here too, so a command that answers with a list throws.
    default:
      throw std::runtime_error("unexpected answer from redis: " + head);
  }
}

}  // namespace corvane_test
