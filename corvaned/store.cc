#include "corvaned/store.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/host_lookup.h"
#include "corvaned/log.h"
#include "corvaned/text.h"

namespace corvaned {
namespace {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval to_timeval(std::chrono::milliseconds ms) {
  // A zero bound would mean "wait for ever" to the socket layer.
  const std::int64_t total = std::max<std::int64_t>(ms.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(total / 1000);
  tv.tv_usec = static_cast<suseconds_t>((total % 1000) * 1000);
  return tv;
}

}  // namespace

struct Store::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // Connects when no connection is held. Throws StoreError, without network
  // traffic, while the back-off runs, and after a failed connect.
  void ensure_connected(const std::string& what) {
    if (context) return;
    if (in_outage && options.now() < next_attempt) throw refusal(what);
    // The Redis client library would look the name up before its connect
    // time-out starts, with no bound of its own; the lookup and the connect
    // share the time-out instead, and a failed lookup is a failed connect.
    const Clock::time_point started = Clock::now();
    const ResolvedHost resolved =
        resolve_within(options.host, options.timeout,
                       options.resolve ? options.resolve : resolve_with_system);
    if (!resolved.address) {
      begin_backoff();
      throw StoreError(fmt::format("{}: connect to Redis at {}: {}", what,
                                   address(), resolved.failure),
                       true);
    }
    const timeval tv = to_timeval(options.timeout);
    const auto left =
        options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::now() - started);
    ContextPtr c(redisConnectWithTimeout(resolved.address->c_str(),
                                         options.port, to_timeval(left)));
    if (!c || c->err) {
      const std::string cause = c ? c->errstr : "cannot allocate a context";
      begin_backoff();
      throw StoreError(
          fmt::format("{}: connect to Redis at {}: {}", what, address(), cause),
          true);
    }
    if (redisSetTimeout(c.get(), tv) != REDIS_OK) {
      begin_backoff();
      throw StoreError(fmt::format("{}: setting the time-out on {}: {}", what,
                                   address(), c->errstr),
                       true);
    }
    context = std::move(c);
    if (DaemonMetrics* m = options.metrics) {
      if (ever_connected) m->redis_reconnects.add();
      m->redis_connected.set(1);
    }
    ever_connected = true;
  }

  struct Outcome {
    ReplyPtr reply;  // when the command got an answer that is not an error
    std::optional<StoreError> error;
  };

  // A SET or DEL written or refused whose outcome collect() has not given
  // yet.
  struct Sent {
    std::string what;
    bool is_delete = false;
    bool awaiting = false;  // written; its answer not read yet
    Outcome outcome;
  };

  // Sends the commands in one write and reads their answers in order;
  // `whats` name them for messages. The first command that can't get an
  // answer gets the attempted error; the rest are refused as during the
  // back-off.
  std::vector<Outcome> pipeline(
      const std::vector<std::string>& whats,
      const std::vector<std::vector<const std::string*>>& args) {
    std::vector<Outcome> out(whats.size());
    if (whats.empty()) return out;
    // Answers come in the order of the commands: those of the SETs first.
    read_sent();
    try {
      ensure_connected(whats[0]);
    } catch (StoreError& e) {
      out[0].error = std::move(e);
      refuse_from(1, whats, out);
      return out;
    }
    for (std::size_t i = 0; i < whats.size(); ++i) {
      if (!append(args[i])) {
        // Nothing has been sent yet: the buffer goes with the context.
        fail_at(0, whats, out);
        return out;
      }
    }
    for (std::size_t i = 0; i < whats.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(context.get(), &raw) != REDIS_OK || raw == nullptr) {
        fail_at(i, whats, out);
        return out;
      }
      out[i] = answered(ReplyPtr(static_cast<redisReply*>(raw)), whats[i]);
    }
    return out;
  }

  // Writes one SET or DEL (`what` names it) and returns without its answer;
  // see Store::send_set.
  void send(std::string what, const std::vector<const std::string*>& args,
            bool is_delete, bool flush_now = true) {
    Sent& s = sent.emplace_back();
    s.what = std::move(what);
    s.is_delete = is_delete;
    if (sent_failed) {
      s.outcome.error = refusal(s.what);
      return;
    }
    try {
      ensure_connected(s.what);
    } catch (StoreError& e) {
      s.outcome.error = std::move(e);
      sent_failed = true;
      return;
    }
    s.awaiting = true;
    // A write held back goes out with the next one that is flushed, or
    // when answers are read: hiredis writes what it holds before it reads.
    if (!append(args) || (flush_now && !flush())) lose_sent();
  }

  // The outcomes of the writes sent, their answers read first.
  std::vector<Sent> collect() {
    read_sent();
    sent_failed = false;
    return std::exchange(sent, {});
  }

  // Reads the answer of every write sent and not yet answered.
  void read_sent() {
    for (Sent& s : sent) {
      if (!s.awaiting) continue;
      void* raw = nullptr;
      if (redisGetReply(context.get(), &raw) != REDIS_OK || raw == nullptr) {
        lose_sent();
        return;
      }
      s.awaiting = false;
      s.outcome = answered(ReplyPtr(static_cast<redisReply*>(raw)), s.what);
    }
  }

  // The connection broke with answers to writes still owed, which are lost
  // with it: the first such write fails, the others are refused, and so is
  // every later write until the outcomes are collected.
  void lose_sent() {
    const std::string cause = drop_connection();
    bool first = true;
    for (Sent& s : sent) {
      if (!s.awaiting) continue;
      s.awaiting = false;
      s.outcome.error = first ? lost(s.what, cause) : refusal(s.what);
      first = false;
    }
    sent_failed = true;
  }

  // Adds one command to the context's output buffer.
  bool append(const std::vector<const std::string*>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string* a : args) {
      argv.push_back(a->data());
      lens.push_back(a->size());
    }
    return redisAppendCommandArgv(context.get(), static_cast<int>(argv.size()),
                                  argv.data(), lens.data()) == REDIS_OK;
  }

  // Writes the output buffer whole; each write is bounded by the time-out.
  bool flush() {
    int done = 0;
    while (done == 0) {
      if (redisBufferWrite(context.get(), &done) != REDIS_OK) return false;
    }
    return true;
  }

  // An answer of `what`: the end of an outage, and an error answer as an
  // attempted error. The connection stays good either way.
  Outcome answered(ReplyPtr reply, const std::string& what) {
    if (in_outage) {
      log_line(fmt::format(
          "INFO Redis at {} answers again; {} commands were skipped while "
          "it did not",
          address(), skipped));
      in_outage = false;
      skipped = 0;
      backoff = options.min_backoff;
    }
    Outcome out;
    if (reply->type == REDIS_REPLY_ERROR) {
      out.error = StoreError(
          fmt::format("{}: Redis at {} answered: {}", what, address(),
                      std::string(reply->str, reply->len)),
          true);
    } else {
      out.reply = std::move(reply);
    }
    return out;
  }

  // Drops the context, unusable after an I/O or protocol error, and starts
  // the back-off; returns the cause for the message.
  std::string drop_connection() {
    std::string cause = context->errstr;
    if (context->err == REDIS_ERR_IO &&
        cause.find("temporarily") != std::string::npos) {
      cause = fmt::format("no answer within {} ms", options.timeout.count());
    }
    context.reset();
    if (options.metrics != nullptr) options.metrics->redis_connected.set(0);
    begin_backoff();
    return cause;
  }

  StoreError lost(const std::string& what, const std::string& cause) const {
    return StoreError(
        fmt::format("{}: Redis at {}: {}", what, address(), cause), true);
  }

  // Command `at` got no answer: it fails, and the commands after it are
  // refused.
  void fail_at(std::size_t at, const std::vector<std::string>& whats,
               std::vector<Outcome>& out) {
    out[at].error = lost(whats[at], drop_connection());
    refuse_from(at + 1, whats, out);
  }

  void refuse_from(std::size_t from, const std::vector<std::string>& whats,
                   std::vector<Outcome>& out) {
    for (std::size_t i = from; i < whats.size(); ++i) {
      out[i].error = refusal(whats[i]);
    }
  }

  // A command refused while the back-off runs: no network traffic, counted
  // as skipped.
  StoreError refusal(const std::string& what) {
    ++skipped;
    const auto wait =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     next_attempt - options.now()),
                 std::chrono::milliseconds(0));
    return StoreError(
        fmt::format(
            "{}: Redis at {} unavailable, next connect attempt in {} ms", what,
            address(), wait.count()),
        false);
  }

  void begin_backoff() {
    if (!in_outage) {
      in_outage = true;
      backoff = options.min_backoff;
    } else {
      backoff = std::min(backoff * 2, options.max_backoff);
    }
    next_attempt = options.now() + backoff;
  }

  std::string address() const {
    return fmt::format("{}:{}", options.host, options.port);
  }

  Options options;
  ContextPtr context;
  bool in_outage = false;
  std::chrono::milliseconds backoff{0};
  Clock::time_point next_attempt{};
  std::int64_t skipped = 0;
  bool ever_connected = false;

  // Every entry that is `awaiting` was written on the context held now.
  std::vector<Sent> sent;
  // One of `sent` failed: the rest are refused, as in a batch.
  bool sent_failed = false;
};

Store::Store(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Store::~Store() = default;

namespace {

const std::string GET = "GET";
const std::string SET = "SET";
const std::string DEL = "DEL";
const std::string SCAN = "SCAN";
const std::string MATCH = "MATCH";
const std::string COUNT = "COUNT";
// Keys that one SCAN round trip walks: about a millisecond of the server's
// time, so that other clients are not held up.
const std::string SCAN_COUNT = "1000";

// In the order of REDIS_OPERATIONS.
enum class Operation : std::size_t { kGet = 0, kSet = 1, kDel = 2, kScan = 3 };

// Counts one command's result in `metrics`, if any.
void count_command(DaemonMetrics* metrics, Operation op,
                   const std::optional<StoreError>& error) {
  if (metrics == nullptr) return;
  const std::size_t result = !error ? 0 : error->attempted() ? 1 : 2;
  metrics->redis_commands[static_cast<std::size_t>(op)][result].add();
}

std::optional<std::string> get_value(redisReply* reply, const std::string& what,
                                     const std::string& address) {
  if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply->type == REDIS_REPLY_STRING) {
    return std::string(reply->str, reply->len);
  }
  throw StoreError(fmt::format("{}: Redis at {} gave an answer of type {}",
                               what, address, reply->type),
                   true);
}

// A SET answers with a status, a DEL with the number of keys removed.
void check_write(redisReply* reply, bool is_delete, const std::string& what,
                 const std::string& address) {
  if (reply->type != (is_delete ? REDIS_REPLY_INTEGER : REDIS_REPLY_STATUS)) {
    throw StoreError(fmt::format("{}: Redis at {} gave an answer of type {}",
                                 what, address, reply->type),
                     true);
  }
}

}  // namespace

std::vector<RecordStore::Fetched> RecordStore::get_all(
    const std::vector<std::string>& keys) {
  std::vector<Fetched> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    try {
      out[i].value = get(keys[i]);
    } catch (StoreError& e) {
      out[i].error = std::move(e);
    }
  }
  return out;
}

void RecordStore::send_set(const std::string& key, const std::string& value) {
  try {
    set(key, value);
    sent_.emplace_back();
  } catch (StoreError& e) {
    sent_.emplace_back(std::move(e));
  }
}

void RecordStore::queue_set(const std::string& key, const std::string& value) {
  send_set(key, value);
}

void RecordStore::send_delete(const std::string& key) {
  try {
    del(key);
    sent_.emplace_back();
  } catch (StoreError& e) {
    sent_.emplace_back(std::move(e));
  }
}

std::vector<std::optional<StoreError>> RecordStore::collect_writes() {
  return std::exchange(sent_, {});
}

std::vector<std::optional<StoreError>> RecordStore::set_all(
    const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) send_set(entry.key, entry.value);
  return collect_writes();
}

std::optional<std::string> Store::get(const std::string& key) {
  Fetched fetched = std::move(get_all({key})[0]);
  if (fetched.error) throw std::move(*fetched.error);
  return std::move(fetched.value);
}

void Store::set(const std::string& key, const std::string& value) {
  std::optional<StoreError> error = std::move(set_all({{key, value}})[0]);
  if (error) throw std::move(*error);
}

void Store::del(const std::string& key) {
  send_delete(key);
  std::optional<StoreError> error = std::move(collect_writes()[0]);
  if (error) throw std::move(*error);
}

std::vector<std::string> Store::keys_with_prefix(const std::string& prefix) {
  // MATCH reads glob patterns: the prefix's own *, ?, [, ] and backslashes
  // are escaped so that they match only themselves.
  std::string pattern;
  for (const char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
    }
    pattern += c;
  }
  pattern += '*';
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    const std::string what = "SCAN " + cursor + " MATCH " + log_safe(pattern);
    std::vector<Impl::Outcome> outcome = impl_->pipeline(
        {what}, {{&SCAN, &cursor, &MATCH, &pattern, &COUNT, &SCAN_COUNT}});
    count_command(impl_->options.metrics, Operation::kScan, outcome[0].error);
    if (outcome[0].error) throw std::move(*outcome[0].error);
    const redisReply* reply = outcome[0].reply.get();
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_ARRAY) {
      throw StoreError(fmt::format("{}: Redis at {} gave an answer of type {}",
                                   what, impl_->address(), reply->type),
                       true);
    }
    cursor.assign(reply->element[0]->str, reply->element[0]->len);
    const redisReply* found = reply->element[1];
    for (std::size_t i = 0; i < found->elements; ++i) {
      const redisReply* key = found->element[i];
      if (key->type == REDIS_REPLY_STRING)
        keys.emplace_back(key->str, key->len);
    }
  } while (cursor != "0");
  return keys;
}

std::vector<RecordStore::Fetched> Store::get_all(
    const std::vector<std::string>& keys) {
  std::vector<std::string> whats;
  std::vector<std::vector<const std::string*>> args;
  for (const std::string& key : keys) {
    whats.push_back("GET " + log_safe(key));
    args.push_back({&GET, &key});
  }
  std::vector<Impl::Outcome> outcome = impl_->pipeline(whats, args);
  std::vector<Fetched> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (outcome[i].error) {
      out[i].error = std::move(outcome[i].error);
      continue;
    }
    try {
      out[i].value =
          get_value(outcome[i].reply.get(), whats[i], impl_->address());
    } catch (StoreError& e) {
      out[i].error = std::move(e);
    }
  }
  for (const Fetched& f : out)
    count_command(impl_->options.metrics, Operation::kGet, f.error);
  return out;
}

void Store::send_set(const std::string& key, const std::string& value) {
  impl_->send("SET " + log_safe(key), {&SET, &key, &value}, false);
}

void Store::queue_set(const std::string& key, const std::string& value) {
  impl_->send("SET " + log_safe(key), {&SET, &key, &value}, false, false);
}

void Store::send_delete(const std::string& key) {
  impl_->send("DEL " + log_safe(key), {&DEL, &key}, true);
}

std::vector<std::optional<StoreError>> Store::collect_writes() {
  std::vector<Impl::Sent> sent = impl_->collect();
  std::vector<std::optional<StoreError>> out(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Impl::Outcome& outcome = sent[i].outcome;
    if (outcome.error) {
      out[i] = std::move(outcome.error);
    } else {
      try {
        check_write(outcome.reply.get(), sent[i].is_delete, sent[i].what,
                    impl_->address());
      } catch (StoreError& e) {
        out[i] = std::move(e);
      }
    }
    count_command(impl_->options.metrics,
                  sent[i].is_delete ? Operation::kDel : Operation::kSet,
                  out[i]);
  }
  return out;
}

bool Store::connected() const { return impl_->context != nullptr; }

std::string Store::address() const { return impl_->address(); }

}  // namespace corvaned
