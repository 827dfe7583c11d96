// In-process peers for the library's tests and benchmark: a plain TCP
// listener that counts connection attempts, a TLS server that can
// misbehave in the ways the client must survive, and a name resolver that
// can hang without a packet leaving the machine.
//
// Each peer listens on 127.0.0.1 at a free port, serves from one thread of
// its own, and stops and joins that thread in its destructor. Accessors may
// be called from any thread.
#ifndef TRELLUM_TEST_PEERS_H_
#define TRELLUM_TEST_PEERS_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trellum/event.h"
#include "trellum/openssl_util.h"

namespace trellum {

// A listener that never speaks TLS.
class TcpPeer {
 public:
  enum class Mode {
    // Accepts and closes at once: every client handshake fails.
    ACCEPT_AND_CLOSE,
    // Accepts and keeps the connection open without reading or writing:
    // a client handshake waits until its own bound.
    ACCEPT_AND_HOLD,
  };

  explicit TcpPeer(Mode mode);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far. A client's connect is complete once it
  // returns, but the accept may follow an instant later: use wait_accepted.
  int accepted();
  // Waits until at least `count` connections were accepted; false on
  // timeout.
  bool wait_accepted(int count, std::chrono::milliseconds timeout);

 private:
  void serve();

  // Constant after construction.
  const Mode mode_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  int accepted_ = 0;           // guarded by mu_
  std::vector<int> held_fds_;  // serving thread only

  std::thread thread_;
};

// A TLS server that requires a client certificate and records what it
// receives, one connection at a time.
class TlsPeer {
 public:
  struct Options {
    std::string cert = {};
    std::string key = {};
    std::string cacert = {};
    // Close the connection (plain close, no TLS alert) after this many
    // packets on it; none: keep reading until the client closes.
    std::optional<int> close_after = std::nullopt;
    // Never read after the handshake; the client's writes pile up until its
    // socket buffer is full. The connection is kept, the next accepted.
    bool never_read = false;
    // After the handshake, wait for resume() before reading: a slow
    // receiver, so that the client's packets queue up in its own socket.
    bool paused = false;
    // SO_RCVBUF for accepted connections; 0 leaves the system default.
    int receive_buffer = 0;
    // Keep the packets (tests) or only count them (benchmark).
    bool keep_packets = true;
  };

  explicit TlsPeer(Options options);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int port() const { return port_; }

  // Lets a `paused` peer start reading.
  void resume();

  struct Snapshot {
    int handshakes = 0;  // connections whose TLS handshake completed
    int closed = 0;      // connections this peer has closed itself
    std::uint64_t packet_count = 0;
    std::vector<Packet> packets;  // with keep_packets
  };
  Snapshot snapshot();

  // Waits until `done` holds for the current state; false on timeout.
  bool wait_until(const std::function<bool(const Snapshot&)>& done,
                  std::chrono::milliseconds timeout);

 private:
  void serve();
  void serve_connection(int fd);

  // Constant after construction.
  const Options options_;
  CtxPtr ctx_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int resume_fd_ = -1;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  Snapshot state_;  // guarded by mu_

  std::vector<int> held_fds_;  // serving thread only
  std::thread thread_;
};

// A plain OpenSSL client on a blocking socket, with no library code in
// between: for feeding the receiver bytes the library would never send, and
// for the benchmark's ceiling. Throws std::runtime_error when it can't
// connect. Not thread safe.
class RawTlsClient {
 public:
  // `cert` empty: present no client certificate. The server is verified
  // against `cacert` for the address 127.0.0.1.
  RawTlsClient(int port, const std::string& cert, const std::string& key,
               const std::string& cacert);
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // One SSL_write of all `size` bytes; false when it fails.
  bool write(const void* data, int size);

  // Ends the connection without a close alert, as the library does.
  void close();

 private:
  CtxPtr ctx_;
  SslPtr ssl_;
  int fd_ = -1;
};

// A name resolver for TrellumClient::Options::resolve that the test drives.
// Every lookup is counted and answers what answer() set last (nullopt at
// first); while the resolver is held, lookups wait until release(). The
// lookups share the resolver's state, so a lookup that the client abandoned
// may outlive the resolver; the destructor releases it.
class TestResolver {
 public:
  TestResolver();
  ~TestResolver();
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  // The function to give the client; any number of copies.
  std::function<std::optional<std::string>(const std::string& host)> function()
      const;

  void answer(std::optional<std::string> address);
  void hold();
  void release();
  // Lookups started so far, answered or not.
  int calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trellum

#endif  // TRELLUM_TEST_PEERS_H_
