#include "corvaned/store.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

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
    const Clock::time_point now = options.now();
    if (in_outage && now < next_attempt) {
      ++skipped;
      throw StoreError(
          fmt::format("{}: Redis at {} unavailable, next connect attempt in "
                      "{} ms",
                      what, address(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          next_attempt - now)
                          .count()),
          false);
    }
    const timeval tv = to_timeval(options.timeout);
    ContextPtr c(
        redisConnectWithTimeout(options.host.c_str(), options.port, tv));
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
  }

  // Runs one command; the caller checks the reply's kind.
  ReplyPtr command(const std::string& what,
                   const std::vector<const std::string*>& args) {
    ensure_connected(what);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string* a : args) {
      argv.push_back(a->data());
      lens.push_back(a->size());
    }
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(context.get(), static_cast<int>(argv.size()),
                         argv.data(), lens.data())));
    if (!reply) {
      // The context is unusable after an I/O or protocol error.
      std::string cause = context->errstr;
      if (context->err == REDIS_ERR_IO &&
          cause.find("temporarily") != std::string::npos) {
        cause = fmt::format("no answer within {} ms", options.timeout.count());
      }
      context.reset();
      begin_backoff();
      throw StoreError(
          fmt::format("{}: Redis at {}: {}", what, address(), cause), true);
    }
    if (in_outage) {
      log_line(fmt::format(
          "INFO Redis at {} answers again; {} commands were skipped while it "
          "did not",
          address(), skipped));
      in_outage = false;
      skipped = 0;
      backoff = options.min_backoff;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // The server answered; the connection stays good.
      throw StoreError(
          fmt::format("{}: Redis at {} answered: {}", what, address(),
                      std::string(reply->str, reply->len)),
          true);
    }
    return reply;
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
};

Store::Store(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Store::~Store() = default;

std::optional<std::string> Store::get(const std::string& key) {
  static const std::string GET = "GET";
  const std::string what = "GET " + log_safe(key);
  ReplyPtr reply = impl_->command(what, {&GET, &key});
  if (reply->type == REDIS_REPLY_NIL) return std::nullopt;
  if (reply->type == REDIS_REPLY_STRING) {
    return std::string(reply->str, reply->len);
  }
  throw StoreError(fmt::format("{}: Redis at {} gave an answer of type {}",
                               what, impl_->address(), reply->type),
                   true);
}

void Store::set(const std::string& key, const std::string& value) {
  static const std::string SET = "SET";
  const std::string what = "SET " + log_safe(key);
  ReplyPtr reply = impl_->command(what, {&SET, &key, &value});
  if (reply->type != REDIS_REPLY_STATUS) {
    throw StoreError(fmt::format("{}: Redis at {} gave an answer of type {}",
                                 what, impl_->address(), reply->type),
                     true);
  }
}

bool Store::connected() const { return impl_->context != nullptr; }

std::string Store::address() const { return impl_->address(); }

}  // namespace corvaned
