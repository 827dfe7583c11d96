// Store: the result stage's client of the Redis server that keeps one
// last-check record per URL.
//
// Commands go out in argv form, so no key or value can change a command.
// Every connect and every command is bounded by the time-out given at
// construction; the daemon uses its check `timeout` setting. A connect's
// bound covers the lookup of the host name too: a lookup that has not
// answered within it is abandoned, and it fails as a connect does.
//
// Outages: a failure drops the connection. The next command connects again,
// but only once the back-off since the last failed attempt has run out; the
// back-off doubles with every failed connect (a host name that gives no
// address, or none in time, is one), up to `max_backoff`, and goes
// back to `min_backoff` once a command succeeds. Commands asked for while
// the back-off runs are refused at once, without touching the network, so
// a Redis outage costs the caller neither time nor log lines per result.
//
// Ownership and threads: the store owns its one connection; no copying. It
// has no lock and is used by one thread (the result stage).
//
// Signals: hiredis writes with write(2), so a program that uses a Store
// must ignore SIGPIPE (the daemon does at start-up); otherwise a server that
// closed the connection ends the program instead of failing the command.
#ifndef CORVANED_STORE_H_
#define CORVANED_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvaned/host_lookup.h"

namespace corvaned {

struct DaemonMetrics;

// The one port of the Redis server; no option changes it.
inline constexpr int REDIS_PORT = 6379;

// A command that did not give an answer. what() names the operation, the
// key and the cause, ready for an "ERROR" line.
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& message, bool attempted)
      : std::runtime_error(message), attempted_(attempted) {}
  // False when the command was refused during the back-off without any
  // network traffic; the failure that started the back-off was reported.
  bool attempted() const { return attempted_; }

 private:
  bool attempted_;
};

// Where the result stage keeps the last-check records: GET and SET of text
// values. The stage takes its store from outside, so that its decisions can
// be tested without a Redis server.
class RecordStore {
 public:
  // What one GET of a batch gave: the value (nullopt when the key holds
  // none), or the error that get() would have thrown.
  struct Fetched {
    std::optional<std::string> value;
    std::optional<StoreError> error;
  };
  // One SET of a batch.
  struct Entry {
    std::string key;
    std::string value;
  };

  virtual ~RecordStore() = default;
  // The value under `key`, or nullopt when it holds none. Throws StoreError
  // when the store can't answer.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Sets `key` to `value`, replacing any value. Throws StoreError when the
  // store can't answer.
  virtual void set(const std::string& key, const std::string& value) = 0;
  // Removes `key` and its value, if it has one. Throws StoreError when the
  // store can't answer.
  virtual void del(const std::string& key) = 0;
  // Every key that starts with `prefix`, in no particular order. Throws
  // StoreError when the store can't answer.
  virtual std::vector<std::string> keys_with_prefix(
      const std::string& prefix) = 0;

  // A GET of each key, in order, with one outcome per key: what get() gives
  // one by one, which is what this default does. A store may send them
  // together. Never throws StoreError.
  virtual std::vector<Fetched> get_all(const std::vector<std::string>& keys);

  // Sets `key` to `value` without waiting for the answer: once this returns
  // the command is on its way, and its outcome comes from the next
  // collect_writes(). This default calls set() at once and keeps its
  // outcome; a store may send it and read the answer later. Never throws
  // StoreError.
  virtual void send_set(const std::string& key, const std::string& value);
  // As send_set(), but the store may hold the command back until the next
  // write that is sent at once, or until collect_writes(): for a value
  // whose loss to an end of the process harms nothing. This default is
  // send_set().
  virtual void queue_set(const std::string& key, const std::string& value);
  // Removes `key` as send_set() sets one: del() at once in this default.
  virtual void send_delete(const std::string& key);
  // The outcome of each SET and DEL sent since the last call, in the order
  // they were sent: nullopt when it was carried out, else the error that
  // set() or del() would have thrown. Never throws StoreError.
  virtual std::vector<std::optional<StoreError>> collect_writes();

  // A SET of each entry, in order, with one outcome per entry: send_set()
  // of each, then collect_writes(). Call it with no write waiting to be
  // collected: their outcomes would come first.
  std::vector<std::optional<StoreError>> set_all(
      const std::vector<Entry>& entries);

 private:
  // What the default send_set() and send_delete() got, for collect_writes().
  std::vector<std::optional<StoreError>> sent_;
};

class Store final : public RecordStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string host;
    int port = REDIS_PORT;
    // Bounds the connect (the host name's lookup included) and each
    // command's round trip.
    std::chrono::milliseconds timeout{30000};
    // First wait after a failure before the next connect attempt.
    std::chrono::milliseconds min_backoff{1000};
    // The longest such wait.
    std::chrono::milliseconds max_backoff{60000};
    // Where the back-off reads the time; tests may pass their own.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // How the host name is looked up; none: resolve_with_system. Runs on a
    // thread that may outlive the connect (see resolve_within).
    Resolver resolve = nullptr;
    // Where commands, reconnects and the connection's state are counted;
    // nothing is counted when null. Must outlive the store.
    DaemonMetrics* metrics = nullptr;
  };

  // Does not connect; the first command does. Never throws for a host that
  // is down.
  explicit Store(Options options);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // GET `key`: its value, or nullopt when the key holds none. Throws
  // StoreError when Redis can't be reached, the command times out, or the
  // answer is an error or not a text. Blocks at most about two time-outs
  // (connect, then the command).
  std::optional<std::string> get(const std::string& key) override;

  // SET `key` to `value`, replacing any value, with no expiry. Throws and
  // blocks as get() does.
  void set(const std::string& key, const std::string& value) override;

  // DEL `key`. Throws and blocks as get() does.
  void del(const std::string& key) override;

  // SCAN with a MATCH pattern that takes `prefix` literally, until the
  // cursor comes back to 0: one round trip per thousand keys or so that the
  // server walks, each bounded by the time-out. Throws StoreError as get()
  // does, at the first round trip that fails.
  std::vector<std::string> keys_with_prefix(const std::string& prefix) override;

  // The GETs go out in one write, and their answers come back in order: one
  // round trip instead of one per command. Each answer read is bounded by
  // the time-out. Outages go as for single commands: the first command that
  // finds Redis unreachable gets the attempted error, every later one of
  // the batch is refused without network traffic. The answers of writes sent
  // and not yet collected are read first.
  std::vector<Fetched> get_all(const std::vector<std::string>& keys) override;

  // Writes the SET to the connection (connecting first when none is held)
  // and returns without reading its answer, so that a caller can have each
  // record in Redis as soon as it is known and still wait for one round
  // trip only. Blocks for the connect and the write, each bounded by the
  // time-out. The SETs and DELs sent until the next collect_writes() are
  // one batch for the outage rules: once one of them fails, the rest are
  // refused.
  void send_set(const std::string& key, const std::string& value) override;
  // Adds the SET to what the connection holds to write, without writing:
  // it goes out with the next send_set() or send_delete(), or when answers
  // are read. Connects first when no connection is held.
  void queue_set(const std::string& key, const std::string& value) override;
  // Writes a DEL as send_set() writes a SET.
  void send_delete(const std::string& key) override;
  // Reads the answers of the SETs and DELs sent, in one pass, each bounded
  // by the time-out. A failed write or read drops the connection, and with
  // it the answers not yet read: the first command still without one gets
  // the attempted error, the others are refused.
  std::vector<std::optional<StoreError>> collect_writes() override;

  // Whether a connection is held right now.
  bool connected() const;

  // "host:port", for messages.
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvaned

#endif  // CORVANED_STORE_H_
