/*
 * Runs the far end of a connection inside the test process. Each server's thread loops between
 * poll() and accept4(), updates its counters under a mutex and wakes the waiters, which test them
 * under that same mutex. An eventfd ends the loop: the destructor writes to it, joins the thread
 * and only then closes the descriptors. The raw client connects, shakes hands and writes on the
 * caller's thread, and the resolver parks lookups on a condition variable in state they share with
 * it.
 */
#include "trellum/test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace trellum {
namespace {

// A listening socket on 127.0.0.1 at a free port. A receive buffer size
// must be set before listen() to bound the window that accepted
// connections offer.
int listen_on_loopback(int& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
               sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks one and getsockname() must follow
  // bind() to learn it.
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for `fd` to be readable or the stop descriptor to fire; false on
// stop.
bool wait_readable(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Adds 1 to an eventfd that nothing reads back, so it stays readable: a signal sent before the
// wait begins isn't lost, and a resume() holds for later connections too.
void signal_stop(int stop_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
}

}  // namespace

TcpPeer::TcpPeer(Mode mode) : mode_(mode) {
  listen_fd_ = listen_on_loopback(port_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

TcpPeer::~TcpPeer() {
  signal_stop(stop_fd_);
  // Must come before the closes: until serve() returns it may poll these descriptors or append to
  // held_fds_.
  thread_.join();
  for (int fd : held_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void TcpPeer::serve() {
  while (wait_readable(listen_fd_, stop_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode_ == Mode::ACCEPT_AND_CLOSE) {
      ::close(fd);
    } else {
      held_fds_.push_back(fd);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++accepted_;
    changed_.notify_all();
  }
}

int TcpPeer::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool TcpPeer::wait_accepted(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

TlsPeer::TlsPeer(Options options) : options_(std::move(options)) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx_ ||
      SSL_CTX_use_certificate_chain_file(ctx_.get(), options_.cert.c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), options_.key.c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_file(ctx_.get(), options_.cacert.c_str()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("TlsPeer: cannot load " + options_.cert);
  }
  SSL_CTX_set_verify(
      ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  listen_fd_ = listen_on_loopback(port_, options_.receive_buffer);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  resume_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

TlsPeer::~TlsPeer() {
  signal_stop(stop_fd_);
  thread_.join();
  for (int fd : held_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(resume_fd_);
}

void TlsPeer::resume() { signal_stop(resume_fd_); }

TlsPeer::Snapshot TlsPeer::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// `done` runs with mu_ held, once at the start and again after each wake-up, so it must not call
// snapshot() or wait_until() on this peer, which would lock mu_ again.
bool TlsPeer::wait_until(const std::function<bool(const Snapshot&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(state_); });
}

void TlsPeer::serve() {
  while (wait_readable(listen_fd_, stop_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
  }
}

// Owns `fd`: closes it on each way out except never_read, which leaves it in held_fds_ for the
// destructor.
void TlsPeer::serve_connection(int fd) {
  // Bounds the handshake only; a test whose client never finishes it must
  // not hang the peer.
  timeval handshake_bound{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &handshake_bound,
             sizeof handshake_bound);
  SslPtr ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    ::close(fd);
    return;
  }
  {
    // Announced before the pause below, so a test can wait for the handshake and then call
    // resume().
    std::lock_guard<std::mutex> lock(mu_);
    ++state_.handshakes;
    changed_.notify_all();
  }
  if (options_.never_read) {
    held_fds_.push_back(fd);
    return;  // the SSL object goes; the socket stays open, unread
  }
  timeval no_bound{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_bound, sizeof no_bound);
  if (options_.paused && !wait_readable(resume_fd_, stop_fd_)) {
    ::close(fd);
    return;
  }

  std::array<std::uint8_t, 64 * TRELLUM_EVENT_PACKET_SIZE> buf;
  // Bytes at the front of buf not yet made into a packet. Below one packet's size whenever
  // SSL_read() is called, so there is always room to read into.
  std::size_t have = 0;
  int on_this_connection = 0;
  bool closing = false;
  while (!closing && wait_readable(fd, stop_fd_)) {
    const int n = SSL_read(ssl.get(), buf.data() + have,
                           static_cast<int>(buf.size() - have));
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    std::lock_guard<std::mutex> lock(mu_);
    // One read may end inside a packet. With two and a half packets in buf, two are recorded, used
    // ends at two packets, and the memmove below brings the half to the front for the next read to
    // complete.
    for (; have - used >= TRELLUM_EVENT_PACKET_SIZE;
         used += TRELLUM_EVENT_PACKET_SIZE) {
      ++state_.packet_count;
      if (options_.keep_packets) {
        Packet& p = state_.packets.emplace_back();
        std::memcpy(p.data(), buf.data() + used, p.size());
      }
      ++on_this_connection;
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    // Checked once per read, not per packet: with close_after 3 and a first read that brings five
    // packets, all five are recorded before the close.
    closing =
        options_.close_after && on_this_connection >= *options_.close_after;
    // The wake-up for the last packets waits until the socket is closed and the closed count
    // raised.
    if (!closing) changed_.notify_all();
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (closing) ++state_.closed;
  changed_.notify_all();
}

RawTlsClient::RawTlsClient(int port, const std::string& cert,
                           const std::string& key, const std::string& cacert) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_ || SSL_CTX_load_verify_file(ctx_.get(), cacert.c_str()) != 1 ||
      (!cert.empty() &&
       (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(),
                                    SSL_FILETYPE_PEM) != 1))) {
    ERR_clear_error();
    throw std::runtime_error("RawTlsClient: cannot load certificates");
  }
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ssl_.reset(SSL_new(ctx_.get()));
  // The address is set before SSL_connect(), whose verification compares it with the certificate;
  // without it, a certificate from the same CA for another host would pass.
  if (fd_ < 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1") !=
          1 ||
      SSL_connect(ssl_.get()) != 1) {
    ERR_clear_error();
    // No destructor runs for an object whose constructor throws, so fd_ is closed by hand; ctx_
    // and ssl_ free themselves.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("RawTlsClient: cannot connect");
  }
}

RawTlsClient::~RawTlsClient() { close(); }

bool RawTlsClient::write(const void* data, int size) {
  if (!ssl_) return false;
  const bool ok = SSL_write(ssl_.get(), data, size) == size;
  ERR_clear_error();
  return ok;
}

void RawTlsClient::close() {
  // A null ssl_ marks the connection as ended, so the destructor after an explicit close() doesn't
  // close the same descriptor number twice.
  if (!ssl_) return;
  ::shutdown(fd_, SHUT_WR);
  // Bytes still to come from the server (session tickets) would turn the
  // close into a reset: read until the server ends its side.
  pollfd p{fd_, POLLIN, 0};
  char discard[4096];
  // The 5 seconds start afresh with each chunk; end of stream, an error or silence that long ends
  // the loop.
  while (::poll(&p, 1, 5000) > 0 &&
         ::recv(fd_, discard, sizeof discard, 0) > 0) {
  }
  ::close(fd_);
  ssl_.reset();
}

struct TestResolver::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<std::string> answer;
  bool held = false;
  int calls = 0;
};

TestResolver::TestResolver() : state_(std::make_shared<State>()) {}

TestResolver::~TestResolver() { release(); }

std::function<std::optional<std::string>(const std::string&)>
TestResolver::function() const {
  // Captures the state and not `this`, so a copy still works after the resolver is destroyed.
  return [state = state_](const std::string&) {
    std::unique_lock<std::mutex> lock(state->mu);
    ++state->calls;
    state->cv.wait(lock, [&] { return !state->held; });
    // Read after the wait, so a held lookup returns an answer set while it was waiting.
    return state->answer;
  };
}

void TestResolver::answer(std::optional<std::string> address) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answer = std::move(address);
}

void TestResolver::hold() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->held = true;
}

void TestResolver::release() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->held = false;
  }
  state_->cv.notify_all();
}

int TestResolver::calls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->calls;
}

}  // namespace trellum
