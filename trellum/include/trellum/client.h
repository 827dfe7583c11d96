// TrellumClient: the sending end of the event protocol, a TLS connection
// over IPv4 TCP with a client certificate that carries 408-byte packets one
// way.
//
// Thread safety: none. A client belongs to one thread at a time.
// Ownership: the client owns its TLS context and its connection; copying is
// deleted. Destroying a client closes its connection as close() does, and
// may block as long.
// Signals: a write into a connection the peer has closed never raises
// SIGPIPE in any program that links the library.
#ifndef TRELLUM_CLIENT_H_
#define TRELLUM_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trellum/event.h"

namespace trellum {

inline constexpr int TRELLUM_DEFAULT_PORT = 5011;

// Where a client keeps its back-off (see TrellumClient::Options). A plain
// record that the caller may share between clients made one after the
// other, never between clients used at the same time.
struct Backoff {
  // Zero when no back-off runs.
  std::chrono::milliseconds current{0};
  // No attempt is made before this time, as read by Options::now.
  std::chrono::steady_clock::time_point next_attempt{};
  // Why the attempt that started the back-off failed.
  std::string reason;
};

class TrellumClient {
 public:
  struct Options {
    // The event daemon's host name or IPv4 address; also the name matched
    // against its certificate and sent as SNI (names only).
    std::string host = {};
    int port = TRELLUM_DEFAULT_PORT;
    // Client certificate in PEM, optionally followed by its chain.
    std::string cert = {};
    // Its private key in PEM; none means the key is in `cert`.
    std::optional<std::string> key = std::nullopt;
    // Trusted CA certificates in PEM, the only trust anchors; none means the
    // platform's default verify paths (SSL_CERT_FILE, SSL_CERT_DIR apply).
    std::optional<std::string> cacert = std::nullopt;
    // Bounds on each blocking step; a bound that fires is a failed connect
    // or a failed write. Every bound and back-off below takes any value:
    // one beyond what the steady clock counts (about 292 years) is no
    // bound at all, never an overflow. The connect bound covers the lookup
    // of a host name and the TCP connect together; a lookup that has not
    // answered within it is abandoned (see `resolve`).
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
    // How long close() waits for the server to end its side after the
    // client has ended its own, so that the server's last bytes (TLS 1.3
    // session tickets) can't make the connection end in a reset that would
    // discard the events just sent. A server that closes on end of stream
    // ends the wait within a round trip.
    std::chrono::milliseconds close_timeout{2000};
    // After a connection attempt that ran into its connect or handshake
    // bound, or whose host name gave no address, no new attempt is made
    // until a back-off has passed: first `min_backoff`, doubling with each
    // such attempt up to `max_backoff`, and forgotten once a connection
    // completes. A peer that accepts TCP and never answers, or a resolver
    // that is away, would otherwise cost two full bounds per event. An
    // attempt that fails fast otherwise (refused, certificate rejected)
    // starts no back-off.
    std::chrono::milliseconds min_backoff{1000};
    std::chrono::milliseconds max_backoff{60000};
    // Where the back-off is kept; none: in the client, for its life. Given,
    // it outlives the client, so that a client made after another for the
    // same event daemon goes on with its back-off: while it runs, the new
    // client makes no attempt, not even when it is made, and last_failure()
    // gives the reason of the attempt that started it.
    std::shared_ptr<Backoff> backoff = nullptr;
    // Where the back-off reads the time; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now = nullptr;
    // How a host name (never an IPv4 address) is looked up: its IPv4
    // address in dotted form, or nullopt when it has none; none: the first
    // IPv4 address that the system resolver gives. Each lookup runs on a
    // thread of its own, which a lookup that outlives the connect bound
    // leaves running until it ends by itself: the function is copied into
    // that thread and must own whatever it uses. An exception from it
    // counts as no address.
    std::function<std::optional<std::string>(const std::string& host)> resolve =
        nullptr;
    // Where the message of a dropped event goes (see send_event()), called
    // on the sending thread with the message's exact text, which has no
    // line end; none: written to standard error, which blocks the sender
    // for as long as nobody reads it. A program whose standard error may
    // stop being read (a pipe to a stuck log shipper) hands it to a writer
    // of its own that never blocks. An exception from it is ignored.
    std::function<void(std::string_view message)> error_sink = nullptr;
  };

  // Builds the TLS context, then makes one connection attempt; a failed
  // attempt is silent and leaves the client not connected. Throws
  // TrellumError, without attempting a connection, when `cert` is empty,
  // a certificate, key or CA file is missing, unreadable or not PEM, the key
  // does not belong to the certificate, or `host` is empty; and, as
  // send_event() does, when no socket can be created. Blocks for at most the
  // connect and handshake bounds, the host name's lookup included. A `port`
  // outside 0..65535 makes every connect fail.
  explicit TrellumClient(Options options);
  ~TrellumClient();
  TrellumClient(const TrellumClient&) = delete;
  TrellumClient& operator=(const TrellumClient&) = delete;

  // Sends one event as one 408-byte write. A failure to connect, to build
  // the packet or to write gets one reconnect and one more try; when that
  // fails too, "ERROR TrellumClient reconnect attempt failed" goes to the
  // error stream with no line end and the event is dropped. A connection
  // that the peer has already ended (shut down or reset) is noticed before
  // the write and counts as a failed write, so the event goes out on a new
  // connection instead of being lost. Whatever the server has sent is read
  // and discarded before each write, without blocking, so that no input
  // waits unread when the connection ends, even by the process being
  // killed: the kernel would end it with a reset, and the server's kernel
  // would drop the events that the server had not read yet. Throws TrellumError
  // only when no socket can be created for the first connect (for example, no
  // file descriptors left). Blocks for at most two connects and two writes,
  // each within its bound, the host name's lookup included. While a
  // back-off runs, no connection is attempted and the event is dropped at
  // once, with the same message. The message goes to `error_sink` when
  // one is given.
  void send_event(const TrellumEvent& event);

  // send_event(), which it is in every other respect, telling the caller
  // whether the event was written whole to a connection (true) or dropped
  // (false). A written event may still be lost if the connection breaks
  // before the peer reads it.
  bool try_send_event(const TrellumEvent& event);

  // Why the last connection attempt or write failed, in a few words:
  // "connection refused", "time-out connecting", "time-out in the TLS
  // handshake", "certificate rejected: <reason>", "handshake failed:
  // <reason>", "no IPv4 address", "time-out resolving <host>", "write
  // failed", "connection closed by peer". Empty once a connection has
  // completed and its writes succeed.
  const std::string& last_failure() const noexcept;

  // Sends the TLS close alert (close_notify) and shuts the sending
  // direction, waits for the server to end its side (at most close_timeout
  // for the two; bytes it sends are discarded unread) and closes the
  // socket. A connection whose last write failed is
  // closed at once. Never throws; may be called any number of times. The
  // client stays usable: the next send_event() connects again.
  void close() noexcept;

  // True while a connection whose handshake completed is open; the peer
  // may have broken it since (the client learns that only when it writes).
  bool connected() const noexcept;

  // Connections whose TLS handshake completed, over the client's life.
  std::uint64_t connections_made() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads `cert` and `key` (or the key from `cert`) and `cacert` as a client
// would, without connecting. Throws TrellumError naming the file that could
// not be used. For a program that wants to learn about bad credentials at
// start-up rather than at its first event.
void check_client_credentials(const std::string& cert,
                              const std::optional<std::string>& key,
                              const std::optional<std::string>& cacert);

}  // namespace trellum

#endif  // TRELLUM_CLIENT_H_
