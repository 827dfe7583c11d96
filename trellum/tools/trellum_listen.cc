// trellum-listen: receives event packets over TLS and prints each event as
// one JSON line on standard output.
//
//   trellum-listen --listen ADDR:PORT --cert FILE --key FILE --cacert FILE
//                  [--count N | --stall-after N] [--read-pause-ms N]
//
// The project's own test peer, and the operator's way to check certificates
// and watch events; not an event daemon. Clients must present a certificate
// that chains to --cacert. Standard output carries only the event lines, each
// flushed before the tool waits for more. Standard error carries the ready
// line ("trellum-listen: listening on ADDR:PORT", written once the socket
// listens), connection opens and closes, and TLS failures.
//
// --read-pause-ms N plays an event daemon that lags behind: it takes one
// packet at a time off each connection and waits N ms after each, so that a
// client's packets queue up in the sockets between them.
// --stall-after N plays an event daemon that hangs, for testing clients: after
// the N-th event it closes every connection and stops accepting, so that a
// client's new connection waits in the backlog with its handshake unanswered,
// until SIGTERM or SIGINT.
//
// Exit status: 0 after SIGTERM, SIGINT or the N-th event of --count; 1 when
// the certificates can't be loaded or the address can't be bound; 2 for a
// bad command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <CLI/CLI.hpp>

#include "trellum/event.h"
#include "trellum/event_line.h"
#include "trellum/openssl_util.h"

namespace {

using trellum::TRELLUM_EVENT_PACKET_SIZE;

constexpr int HANDSHAKE_TIMEOUT_SECONDS = 10;

using trellum::CtxPtr;
using trellum::SslPtr;
using trellum::take_openssl_error;

// What a handshake or read that failed with nothing in the error queue
// means: the client went away.
constexpr char PEER_CLOSED[] = "connection closed by peer";

class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line on standard error, written whole.
void report(const std::string& text) {
  const std::string line = "trellum-listen: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Names the file and the system's reason, which the TLS library's own
// message ("system lib") does not.
void require_readable(const std::string& path, const char* what) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr && std::fgetc(f) != EOF) {
    std::fclose(f);
    return;
  }
  const int error = errno;
  const bool empty = f != nullptr && !std::ferror(f);
  if (f != nullptr) std::fclose(f);
  throw SetupError(std::string(what) + " " + path + ": " +
                   (empty ? "empty file" : strerror(error)));
}

CtxPtr make_server_context(const std::string& cert, const std::string& key,
                           const std::string& cacert) {
  require_readable(cert, "certificate");
  require_readable(key, "key");
  require_readable(cacert, "CA file");
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw SetupError("SSL_CTX_new: " + take_openssl_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx.get(), trellum::no_pass_phrase);
  // A client that just closes its socket, as the event client does, has
  // ended its connection normally.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    throw SetupError("certificate " + cert + ": " + take_openssl_error());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw SetupError("key " + key + ": " + take_openssl_error());
  }
  if (SSL_CTX_load_verify_file(ctx.get(), cacert.c_str()) != 1) {
    throw SetupError("CA file " + cacert + ": " + take_openssl_error());
  }
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(cacert.c_str())) {
    SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  SSL_CTX_set_verify(
      ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

sockaddr_in parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("expected IPV4-ADDRESS:PORT, got " + text);
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    throw std::invalid_argument("bad port in " + text);
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  return addr;
}

std::string address_text(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Standard output, shared by the connections; counts events for --count and
// --stall-after.
class EventSink {
 public:
  EventSink(std::optional<long> limit, int stop_fd)
      : limit_(limit), stop_fd_(stop_fd) {}

  // Prints the lines and flushes. Lines beyond the limit are dropped;
  // reaching it tells the main loop.
  void emit(const std::string* lines, std::size_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (limit_ && printed_ >= *limit_) break;
      out += lines[i];
      ++printed_;
    }
    if (out.empty()) return;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (limit_ && printed_ >= *limit_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
  }

 private:
  // Constant after construction.
  const std::optional<long> limit_;
  const int stop_fd_;
  std::mutex mu_;
  long printed_ = 0;  // guarded by mu_
};

void set_receive_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string peer_subject(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "no certificate";
  char name[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

void serve_connection(SSL_CTX* ctx, int fd, int conn, const std::string& peer,
                      EventSink& sink, std::chrono::milliseconds read_pause) {
  const std::string who = "conn " + std::to_string(conn) + " " + peer;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    report(who + ": " + take_openssl_error());
    return;
  }
  // A client that connects and says nothing must not hold a thread for
  // ever; once it is in, it may stay idle as long as it likes.
  set_receive_timeout(fd, HANDSHAKE_TIMEOUT_SECONDS);
  if (const int r = SSL_accept(ssl.get()); r != 1) {
    const int err = SSL_get_error(ssl.get(), r);
    std::string why = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE
                          ? "timed out"
                          : take_openssl_error(PEER_CLOSED);
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      why += " (client certificate: " +
             std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    report(who + ": TLS handshake failed: " + why);
    ERR_clear_error();
    return;
  }
  set_receive_timeout(fd, 0);
  report(who + ": open, " + SSL_get_version(ssl.get()) + ", client " +
         peer_subject(ssl.get()));

  unsigned char buf[64 * TRELLUM_EVENT_PACKET_SIZE];
  std::size_t have = 0;
  long events = 0;
  std::string lines[64];
  std::string ending = "closed";
  for (;;) {
    errno = 0;
    const std::size_t room = read_pause.count() > 0
                                 ? TRELLUM_EVENT_PACKET_SIZE - have
                                 : sizeof buf - have;
    const int n = SSL_read(ssl.get(), buf + have, static_cast<int>(room));
    if (n <= 0) {
      const int saved_errno = errno;
      const int err = SSL_get_error(ssl.get(), n);
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
          saved_errno != 0) {
        // A reset rather than an end: packets still in flight are lost.
        ending = std::string("reset (") + strerror(saved_errno) + ")";
      } else if (err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_SYSCALL) {
        ending = "TLS error: " + take_openssl_error(PEER_CLOSED);
      }
      ERR_clear_error();
      break;
    }
    have += static_cast<std::size_t>(n);
    const std::size_t whole = have / TRELLUM_EVENT_PACKET_SIZE;
    for (std::size_t i = 0; i < whole; ++i) {
      lines[i] = trellum::event_line(
          conn, peer,
          std::span<const unsigned char, TRELLUM_EVENT_PACKET_SIZE>(
              buf + i * TRELLUM_EVENT_PACKET_SIZE, TRELLUM_EVENT_PACKET_SIZE));
    }
    sink.emit(lines, whole);
    events += static_cast<long>(whole);
    const std::size_t used = whole * TRELLUM_EVENT_PACKET_SIZE;
    std::memmove(buf, buf + used, have - used);
    have -= used;
    if (whole > 0 && read_pause.count() > 0) {
      std::this_thread::sleep_for(read_pause);
    }
  }
  std::string tail =
      who + ": " + ending + " after " + std::to_string(events) + " events";
  if (have > 0) {
    tail += ", " + std::to_string(have) + " bytes of an unfinished packet lost";
  }
  report(tail);
}

// One accepted connection and the thread that serves it. The main thread
// alone closes the descriptor, after joining, so that a shutdown() at stop
// can never reach a descriptor number that was reused.
struct Connection {
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread thread;
};

struct Settings {
  std::string listen = "127.0.0.1:5011";
  std::string cert;
  std::string key;
  std::string cacert;
  std::optional<long> count;
  long read_pause_ms = 0;
  std::optional<long> stall_after;
};

// Ends every connection and forgets it.
void end_connections(std::list<Connection>& connections) {
  for (Connection& c : connections) ::shutdown(c.fd, SHUT_RDWR);
  for (Connection& c : connections) {
    c.thread.join();
    ::close(c.fd);
  }
  connections.clear();
}

int run(const Settings& settings) {
  const sockaddr_in wanted = parse_address(settings.listen);
  CtxPtr ctx = make_server_context(
      settings.cert, settings.key.empty() ? settings.cert : settings.key,
      settings.cacert);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw SetupError(std::string("socket: ") + strerror(errno));
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&wanted),
             sizeof wanted) != 0 ||
      ::listen(listener, 128) != 0) {
    throw SetupError("cannot listen on " + settings.listen + ": " +
                     strerror(errno));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);

  // Signals arrive as readable data on a descriptor: every thread has them
  // blocked (the mask is inherited), so nothing interrupts a connection.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  EventSink sink(settings.count ? settings.count : settings.stall_after,
                 stop_fd);

  report("listening on " + address_text(bound));

  std::list<Connection> connections;
  int next_conn = 1;
  std::string why = "stopping";
  bool stalled = false;
  for (;;) {
    // Once stalled, only a signal is waited for (poll skips negative fds).
    pollfd fds[3] = {{stalled ? -1 : listener, POLLIN, 0},
                     {signal_fd, POLLIN, 0},
                     {stalled ? -1 : stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      why = std::string("poll: ") + strerror(errno);
      break;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      [[maybe_unused]] auto n = ::read(signal_fd, &info, sizeof info);
      why = std::string("stopping on ") + strsignal(info.ssi_signo);
      break;
    }
    if (fds[2].revents != 0) {
      if (settings.count) {
        why = "stopping after " + std::to_string(*settings.count) + " events";
        break;
      }
      end_connections(connections);
      stalled = true;
      report("stalled after " + std::to_string(*settings.stall_after) +
             " events: connections closed, new ones left unanswered");
      continue;
    }
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      ::close(it->fd);
      it = connections.erase(it);
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from),
                             &from_size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        report(std::string("accept: ") + strerror(errno));
      }
      continue;
    }
    Connection& c = connections.emplace_back();
    c.fd = fd;
    const int conn = next_conn++;
    c.thread = std::thread(
        [&ctx, &sink, &c, conn, peer = address_text(from),
         pause = std::chrono::milliseconds(settings.read_pause_ms)] {
          try {
            serve_connection(ctx.get(), c.fd, conn, peer, sink, pause);
          } catch (const std::exception& e) {
            report("conn " + std::to_string(conn) + ": " + e.what());
          }
          // End our side now, not when the main thread gets round to closing
          // the descriptor: a client may be waiting for it before it closes.
          ::shutdown(c.fd, SHUT_RDWR);
          c.done = true;
        });
  }

  ::close(listener);
  report(why);
  end_connections(connections);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool's own choice: a client that vanishes mid-handshake is a
  // reported failure, not the end of the listener.
  signal(SIGPIPE, SIG_IGN);

  Settings settings;
  CLI::App app{
      "Receives event packets over TLS (client certificates required) and "
      "prints one JSON line per event on standard output."};
  app.add_option("--listen", settings.listen, "IPv4 address and port")
      ->capture_default_str()
      ->check([](const std::string& text) {
        try {
          parse_address(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
      });
  app.add_option("--cert", settings.cert, "server certificate chain, PEM")
      ->required();
  app.add_option("--key", settings.key,
                 "server private key, PEM (default: in --cert)");
  app.add_option("--cacert", settings.cacert,
                 "CA certificates that client certificates must chain to")
      ->required();
  CLI::Option* count =
      app.add_option("--count", settings.count, "exit after N events")
          ->check(CLI::PositiveNumber);
  app.add_option("--stall-after", settings.stall_after,
                 "after N events, close every connection and leave new ones "
                 "unanswered until stopped (a hanging event daemon, for tests)")
      ->check(CLI::PositiveNumber)
      ->excludes(count);
  app.add_option("--read-pause-ms", settings.read_pause_ms,
                 "read one packet at a time, pausing N ms after each (a "
                 "lagging event daemon, for tests)")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
    return run(settings);
  } catch (const CLI::ParseError& e) {
    // --help is a parse "error" too, with status 0.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    report(e.what());
    return 1;
  }
}
