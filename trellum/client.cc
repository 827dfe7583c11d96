#include "trellum/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "trellum/name_lookup.h"
#include "trellum/openssl_util.h"
#include "trellum/socket_bio.h"

namespace trellum {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char RECONNECT_FAILED[] =
    "ERROR TrellumClient reconnect attempt failed";

// A socket descriptor, closed on every path that does not hand it on.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Fails with the errno text when `path` can't be opened and read, so that
// the message says "No such file or directory" rather than a TLS library
// code.
void require_readable(const std::string& path, const char* what) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) {
    std::fgetc(f);
    const bool failed = std::ferror(f) != 0;
    const int saved = errno;
    std::fclose(f);
    if (!failed) return;
    errno = saved;
  }
  throw TrellumError(std::string(what) + " " + path + ": " +
                     std::strerror(errno));
}

CtxPtr build_context(const std::string& cert,
                     const std::optional<std::string>& key,
                     const std::optional<std::string>& cacert) {
  if (cert.empty()) throw TrellumError("no client certificate file given");
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TrellumError("SSL_CTX_new: " + take_openssl_error());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    throw TrellumError("TLS 1.2 minimum: " + take_openssl_error());
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_pass_phrase);

  require_readable(cert, "certificate file");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    throw TrellumError("certificate file " + cert + ": " +
                       take_openssl_error());
  }
  const std::string& key_file = key ? *key : cert;
  require_readable(key_file, "key file");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw TrellumError("key file " + key_file + " (for certificate " + cert +
                       "): " + take_openssl_error());
  }

  if (cacert) {
    require_readable(*cacert, "CA file");
    if (SSL_CTX_load_verify_file(ctx.get(), cacert->c_str()) != 1) {
      throw TrellumError("CA file " + *cacert + ": " + take_openssl_error());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw TrellumError("default trust store: " + take_openssl_error());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  return ctx;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr ignored;
  return inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// `address` in dotted form with `port`; nullopt when it is not an IPv4
// address.
std::optional<sockaddr_in> ipv4_endpoint(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return std::nullopt;
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// 0 when connected, ETIMEDOUT when the bound ran out, else the errno of
// the failure.
int connect_within(int fd, const sockaddr_in& addr, Deadline deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
      0) {
    return 0;
  }
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (wait_for_socket(fd, POLLOUT, deadline) == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

std::string connect_failure(int error) {
  if (error == ECONNREFUSED) return "connection refused";
  if (error == ETIMEDOUT) return "time-out connecting";
  return std::string("connect: ") + std::strerror(error);
}

// Reads and throws away, without blocking, what the server has sent: TLS
// 1.3 session tickets, which an OpenSSL server sends a round trip after the
// handshake, or anything else. Nothing may wait unread: the kernel answers
// the close of a socket with unread input (our own close, or the one it
// makes for a killed process) with a reset instead of an orderly end, and a
// reset makes the server's kernel drop what the event daemon has not yet
// read, which is the events just written. The client never reads the
// stream through TLS, so the discarded records are missed by no one.
// Returns false when the server has ended its side or the connection has
// failed. Takes at most a few reads: a server that never stops sending is
// drained again at the next write.
bool discard_input(int fd) {
  char discard[4096];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

// True when the peer has ended or reset the connection. The event daemon
// never sends events back on this one-way stream, so a half-close from its
// side means it is gone: writing would "succeed" into a dead connection and
// the event would be lost without a word. Checking first turns that into an
// ordinary failed write, which gets the reconnect.
bool peer_has_closed(int fd) {
  if (!discard_input(fd)) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 &&
         (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Deadline deadline_after(std::chrono::milliseconds bound) {
  return time_after(Clock::now(), bound);
}

}  // namespace

struct TrellumClient::Impl {
  explicit Impl(Options o) : options(with_defaults(std::move(o))) {}

  static Options with_defaults(Options o) {
    if (!o.now) o.now = [] { return Clock::now(); };
    if (!o.backoff) o.backoff = std::make_shared<Backoff>();
    if (!o.resolve) o.resolve = first_ipv4_address;
    return o;
  }

  void reconnect();
  void start_backoff();
  bool try_write(const TrellumEvent& event);
  void close() noexcept;
  void linger_until_peer_closes(Deadline deadline) noexcept;

  // Constant after construction.
  const Options options;
  CtxPtr ctx;
  // The open connection: both set, or neither.
  int fd = -1;
  SslPtr ssl;
  // False once a write on the connection has failed or the peer has ended
  // it: closing it then needs no care.
  bool healthy = false;
  // Why the last attempt or write failed; empty after a good one.
  std::string last_failure;
  std::uint64_t connections_made = 0;
  // The back-off after a timed-out attempt: options.backoff.
  Backoff& backoff = *options.backoff;
};

void TrellumClient::Impl::start_backoff() {
  if (backoff.current.count() == 0) {
    backoff.current = options.min_backoff;
  } else {
    // The caller's bounds may be anything, up to the largest count.
    std::chrono::milliseconds::rep doubled = 0;
    backoff.current =
        __builtin_mul_overflow(backoff.current.count(), 2, &doubled)
            ? options.max_backoff
            : std::min(std::chrono::milliseconds(doubled), options.max_backoff);
  }
  backoff.next_attempt = time_after(options.now(), backoff.current);
  backoff.reason = last_failure;
}

void TrellumClient::Impl::reconnect() {
  close();
  if (backoff.current.count() != 0 && options.now() < backoff.next_attempt) {
    // A client made during a back-off that an earlier one started.
    if (last_failure.empty()) last_failure = backoff.reason;
    return;
  }

  // Creating the socket and setting TLS up on it are the failures that
  // reach the caller: they mean the process is out of descriptors or
  // memory, not that the event daemon is away.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    throw TrellumError(std::string("socket: ") + std::strerror(errno));
  }
  SslPtr new_ssl(SSL_new(ctx.get()));
  if (!new_ssl) throw TrellumError("SSL_new: " + take_openssl_error());
  BIO* bio = new_socket_bio(sock.get());
  if (bio == nullptr) throw TrellumError("BIO_new: " + take_openssl_error());
  SSL_set_bio(new_ssl.get(), bio, bio);
  const bool numeric = is_ipv4_literal(options.host);
  const int host_set =
      numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(new_ssl.get()),
                                              options.host.c_str())
              : SSL_set1_host(new_ssl.get(), options.host.c_str());
  // RFC 6066: a numeric address is never sent as the server name.
  if (host_set != 1 ||
      (!numeric &&
       SSL_set_tlsext_host_name(new_ssl.get(), options.host.c_str()) != 1)) {
    throw TrellumError("TLS set-up for " + options.host + ": " +
                       take_openssl_error());
  }

  // From here on every failure is a failed connect: silent, not connected.
  if (options.port < 0 || options.port > 65535) {
    last_failure = "no such port";
    return;
  }
  // The lookup and the connect share the connect bound. A failed lookup
  // backs off as a timed-out connect does: while the resolver is away, each
  // event would otherwise wait for it twice.
  const Deadline connect_deadline = deadline_after(options.connect_timeout);
  std::optional<sockaddr_in> addr;
  if (numeric) {
    addr = ipv4_endpoint(options.host, options.port);
  } else {
    Lookup found =
        lookup_until(options.host, connect_deadline, options.resolve);
    if (found.address) addr = ipv4_endpoint(*found.address, options.port);
    if (!addr) {
      last_failure =
          found.address ? "no IPv4 address" : std::move(found.failure);
      start_backoff();
      return;
    }
  }
  const int error = connect_within(sock.get(), *addr, connect_deadline);
  if (error != 0) {
    last_failure = connect_failure(error);
    if (error == ETIMEDOUT) start_backoff();
    return;
  }
  const Deadline handshake_deadline = deadline_after(options.handshake_timeout);
  set_bio_deadline(bio, handshake_deadline);
  if (SSL_connect(new_ssl.get()) != 1) {
    const long verified = SSL_get_verify_result(new_ssl.get());
    if (verified != X509_V_OK) {
      last_failure = std::string("certificate rejected: ") +
                     X509_verify_cert_error_string(verified);
    } else if (Clock::now() >= handshake_deadline) {
      last_failure = "time-out in the TLS handshake";
      start_backoff();
    } else {
      last_failure = "handshake failed: " +
                     take_openssl_error("connection closed by peer");
    }
    ERR_clear_error();
    return;
  }
  fd = sock.release();
  ssl = std::move(new_ssl);
  ++connections_made;
  healthy = true;
  backoff.current = std::chrono::milliseconds{0};
  backoff.reason.clear();
  last_failure.clear();
}

bool TrellumClient::Impl::try_write(const TrellumEvent& event) {
  if (!ssl) return false;
  Packet packet;
  try {
    packet = event.serialize();
  } catch (const TrellumError&) {
    return false;
  }
  if (peer_has_closed(fd)) {
    healthy = false;
    last_failure = "connection closed by peer";
    return false;
  }
  set_bio_deadline(SSL_get_wbio(ssl.get()),
                   deadline_after(options.write_timeout));
  const int n =
      SSL_write(ssl.get(), packet.data(), static_cast<int>(packet.size()));
  if (n == static_cast<int>(packet.size())) return true;
  ERR_clear_error();
  healthy = false;
  last_failure = "write failed";
  return false;
}

void TrellumClient::Impl::close() noexcept {
  if (!ssl) return;
  const Deadline deadline = deadline_after(options.close_timeout);
  if (healthy) {
    // close_notify tells the server that the stream ended where we meant
    // it to, not in a broken connection; written after what waits unread
    // is gone (see discard_input).
    discard_input(fd);
    set_bio_deadline(SSL_get_wbio(ssl.get()), deadline);
    SSL_shutdown(ssl.get());
  }
  ::shutdown(fd, SHUT_WR);
  if (healthy) linger_until_peer_closes(deadline);
  ::close(fd);
  fd = -1;
  ssl.reset();
  healthy = false;
  ERR_clear_error();
}

// The server may still send us bytes after our end: TLS 1.3 session
// tickets arrive a round trip after the handshake, so a client that sends
// a few events and closes at once usually closes before they come. Bytes
// that arrive at a closed socket make the kernel answer with a reset, with
// the loss that discard_input() explains. So, having sent our end, discard
// what comes until the server ends its side too, within the close bound.
// Only a connection that is still fine gets this; one whose write failed
// has nothing to save.
void TrellumClient::Impl::linger_until_peer_closes(Deadline deadline) noexcept {
  char discard[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0) return;  // the server has closed: nothing more can come
    if (n > 0) {
      if (Clock::now() >= deadline) return;  // a server that never stops
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (wait_for_socket(fd, POLLIN, deadline) == 0) return;
  }
}

TrellumClient::TrellumClient(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.host.empty()) {
    throw TrellumError("no event daemon host given");
  }
  impl_->ctx = build_context(impl_->options.cert, impl_->options.key,
                             impl_->options.cacert);
  impl_->reconnect();
}

TrellumClient::~TrellumClient() { impl_->close(); }

void TrellumClient::send_event(const TrellumEvent& event) {
  try_send_event(event);
}

bool TrellumClient::try_send_event(const TrellumEvent& event) {
  if (!impl_->ssl) impl_->reconnect();
  if (impl_->try_write(event)) return true;
  try {
    impl_->reconnect();
    if (impl_->try_write(event)) return true;
  } catch (const std::exception&) {
    // Counts as the failed retry: the message below is all that is said.
  }
  const std::string_view message(RECONNECT_FAILED, sizeof RECONNECT_FAILED - 1);
  if (impl_->options.error_sink) {
    try {
      impl_->options.error_sink(message);
    } catch (const std::exception&) {
      // The event is dropped either way; the caller learns it from false.
    }
  } else {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
  }
  return false;
}

const std::string& TrellumClient::last_failure() const noexcept {
  return impl_->last_failure;
}

void TrellumClient::close() noexcept { impl_->close(); }

bool TrellumClient::connected() const noexcept { return impl_->ssl != nullptr; }

std::uint64_t TrellumClient::connections_made() const noexcept {
  return impl_->connections_made;
}

void check_client_credentials(const std::string& cert,
                              const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert) {
  build_context(cert, key, cacert);
}

}  // namespace trellum
