#include "corvaned/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/host_lookup.h"
#include "corvaned/log.h"
#include "tests/support/redis_server.h"

namespace corvaned {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A time source the test moves by hand, for the back-off.
struct ManualClock {
  Store::Clock::time_point now = Store::Clock::now();
  std::function<Store::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

Store::Options options_for(const std::string& host, ManualClock& clock) {
  Store::Options o;
  o.host = host;
  o.timeout = milliseconds(2000);
  o.min_backoff = milliseconds(1000);
  o.max_backoff = milliseconds(4000);
  o.now = clock.source();
  return o;
}

class StoreTest : public ::testing::Test {
 protected:
  corvane_test::RedisServer redis_;
  ManualClock clock_;
  std::vector<std::string> log_;
  ScopedLogCapture capture_{
      [this](std::string_view line) { log_.emplace_back(line); }};
};

TEST_F(StoreTest, GetOfMissingKeyIsNothing) {
  Store store(options_for(redis_.host(), clock_));
  EXPECT_EQ(store.get("corvane:lastcheck:nobody"), std::nullopt);
}

// Keys and values reach Redis as they are: blanks, line ends, quotes and
// non-ASCII text can't split or change a command.
TEST_F(StoreTest, KeysAndValuesTravelUnchanged) {
  struct Case {
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"corvane:lastcheck:http://a.test/x y", "{\"rc\": \"200\"}"},
      {"k\r\nFLUSHALL\r\n", "v\r\nSET evil 1\r\n"},
      {"corvane:lastcheck:http://\xc3\xa9t\xc3\xa9.test/\xf0\x9f\x98\x80",
       "\"quoted\" and \\ backslash"},
      {"empty-value", ""},
  };
  Store store(options_for(redis_.host(), clock_));
  for (const Case& c : cases) {
    store.set(c.key, c.value);
    EXPECT_EQ(redis_.get(c.key), c.value) << c.key;
    EXPECT_EQ(store.get(c.key), c.value) << c.key;
  }
  EXPECT_EQ(redis_.get("evil"), std::nullopt);
}

TEST_F(StoreTest, ErrorAnswerKeepsTheConnection) {
  redis_.command({"LPUSH", "a-list", "x"});
  Store store(options_for(redis_.host(), clock_));
  try {
    store.get("a-list");
    FAIL() << "GET of a list gave a value";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.attempted());
    EXPECT_THAT(e.what(), HasSubstr("GET a-list"));
    EXPECT_THAT(e.what(), HasSubstr("WRONGTYPE"));
  }
  EXPECT_TRUE(store.connected());
  store.set("after", "1");
  EXPECT_EQ(redis_.get("after"), "1");
}

// A batch answers per command, in order: a value, nothing, and an error
// answer that leaves the rest of the batch and the connection alone.
TEST_F(StoreTest, BatchesAnswerEachCommandInOrder) {
  redis_.command({"LPUSH", "a-list", "x"});
  Store store(options_for(redis_.host(), clock_));
  const std::vector<std::optional<StoreError>> stored =
      store.set_all({{"one", "1"}, {"a-list", "2"}, {"three", "3 \r\n3"}});
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0]);
  EXPECT_FALSE(stored[1]) << "SET replaces a value of any type";
  EXPECT_FALSE(stored[2]);
  redis_.command({"LPUSH", "a-list-again", "x"});

  const std::vector<RecordStore::Fetched> got =
      store.get_all({"one", "missing", "a-list-again", "three"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, "1");
  EXPECT_FALSE(got[0].error);
  EXPECT_EQ(got[1].value, std::nullopt);
  EXPECT_FALSE(got[1].error);
  ASSERT_TRUE(got[2].error);
  EXPECT_TRUE(got[2].error->attempted());
  EXPECT_THAT(got[2].error->what(), HasSubstr("GET a-list-again"));
  EXPECT_THAT(got[2].error->what(), HasSubstr("WRONGTYPE"));
  EXPECT_EQ(got[3].value, "3 \r\n3");
  EXPECT_TRUE(store.connected());
  EXPECT_TRUE(store.get_all({}).empty());
  EXPECT_TRUE(log_.empty());
}

// In an outage a batch costs one attempt: its first command fails as
// attempted, the others are refused without traffic and counted as
// skipped.
TEST_F(StoreTest, BatchInOutageMakesOneAttempt) {
  Store store(options_for(redis_.host(), clock_));
  store.set("k", "before");
  redis_.stop();
  const std::vector<std::optional<StoreError>> stored =
      store.set_all({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_TRUE(stored[0] && stored[1] && stored[2]);
  EXPECT_TRUE(stored[0]->attempted());
  EXPECT_THAT(stored[0]->what(), HasSubstr("SET a"));
  EXPECT_FALSE(stored[1]->attempted());
  EXPECT_FALSE(stored[2]->attempted());
  const std::vector<RecordStore::Fetched> got = store.get_all({"a", "b"});
  EXPECT_FALSE(got[0].error->attempted());
  EXPECT_FALSE(got[1].error->attempted());

  redis_.start();
  clock_.now += milliseconds(1000);
  log_.clear();
  const std::vector<RecordStore::Fetched> back = store.get_all({"k", "a"});
  EXPECT_FALSE(back[0].error);
  EXPECT_FALSE(back[1].error);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("4 commands were skipped"));
}

// A SET sent is written at once and its answer read later: the record is
// in Redis before collect_writes(), and a GET in between gets its own answer.
TEST_F(StoreTest, SentSetsReachRedisBeforeTheirAnswersAreRead) {
  Store store(options_for(redis_.host(), clock_));
  store.send_set("a", "1");
  EXPECT_EQ(redis_.get("a"), "1");
  store.send_set("b", "2");
  const std::vector<RecordStore::Fetched> got = store.get_all({"a", "b"});
  EXPECT_EQ(got[0].value, "1");
  EXPECT_EQ(got[1].value, "2");
  store.send_set("c", "3");
  const std::vector<std::optional<StoreError>> stored = store.collect_writes();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0] || stored[1] || stored[2]);
  EXPECT_TRUE(store.collect_writes().empty());
  EXPECT_TRUE(log_.empty());
}

// DELs are written and answered as SETs are, in the order sent; a DEL of a
// key that holds nothing is no error.
TEST_F(StoreTest, DeletesGoWithTheSetsInOrder) {
  Store store(options_for(redis_.host(), clock_));
  store.set("a", "1");
  store.send_delete("a");
  store.send_set("b", "2");
  store.send_delete("none");
  EXPECT_EQ(redis_.get("a"), std::nullopt);
  const std::vector<std::optional<StoreError>> done = store.collect_writes();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_FALSE(done[0] || done[1] || done[2]);
  EXPECT_EQ(redis_.get("b"), "2");
  store.del("b");
  EXPECT_EQ(redis_.get("b"), std::nullopt);
  EXPECT_TRUE(log_.empty());
}

// The prefix is taken literally, glob characters and all, and the walk
// goes on until the cursor comes back, past what one round trip returns.
TEST_F(StoreTest, KeysWithPrefixTakesThePrefixLiterally) {
  Store store(options_for(redis_.host(), clock_));
  const std::string prefix = "p*[a]?\\:owed:";
  std::vector<RecordStore::Entry> entries;
  for (int i = 0; i < 2500; ++i) {
    entries.push_back({prefix + "http://x.test/" + std::to_string(i), "v"});
  }
  entries.push_back({"pX[a]?\\:owed:not-literal", "v"});
  entries.push_back({"pa?\\:owed:not-literal", "v"});
  entries.push_back({"other", "v"});
  store.set_all(entries);
  std::vector<std::string> keys = store.keys_with_prefix(prefix);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  ASSERT_EQ(keys.size(), 2500u);
  for (const std::string& key : keys) EXPECT_TRUE(key.starts_with(prefix));
  EXPECT_TRUE(store.keys_with_prefix("nothing:").empty());
  redis_.stop();
  EXPECT_THROW(store.keys_with_prefix(prefix), StoreError);
}

// What the metrics count of the commands: each command once, by its
// operation and result, and a connection made after the first one.
TEST_F(StoreTest, MetricsCountEachCommandByResultAndTheReconnects) {
  DaemonMetrics m;
  const auto count = [&m](std::size_t op, std::size_t result) {
    return m.redis_commands[op][result].value();
  };
  enum { kGet, kSet };
  enum { kOk, kError, kSkipped };

  Store::Options options = options_for(redis_.host(), clock_);
  options.metrics = &m;
  Store store(std::move(options));
  store.set("list", "1");
  redis_.command({"RPUSH", "wrong", "x"});
  store.get_all({"list", "wrong", "none"});
  EXPECT_EQ(m.redis_connected.value(), 1.0);
  redis_.stop();
  store.set_all({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(m.redis_connected.value(), 0.0);
  store.get_all({"a"});
  redis_.start();
  clock_.now += milliseconds(1000);
  store.get_all({"a"});

  const struct {
    int op;
    int result;
    std::uint64_t added;
  } expected[] = {
      {kGet, kOk, 3},       // "list", the missing key, and "a" at the end
      {kGet, kError, 1},    // the answer of the wrong type
      {kGet, kSkipped, 1},  // during the back-off
      {kSet, kOk, 1},
      {kSet, kError, 1},    // the first of the batch in the outage
      {kSet, kSkipped, 2},  // the rest of it
  };
  for (const auto& e : expected) {
    EXPECT_EQ(count(e.op, e.result), e.added)
        << REDIS_OPERATIONS[e.op] << " " << REDIS_RESULTS[e.result];
  }
  EXPECT_EQ(m.redis_reconnects.value(), 1u);
  EXPECT_EQ(m.redis_connected.value(), 1.0);
}

// An outage: the first failure is attempted and names the key; commands
// during the back-off are refused without traffic; the back-off doubles up
// to its bound; the first good answer ends the outage with one INFO line.
TEST_F(StoreTest, OutageBacksOffAndRecovers) {
  Store store(options_for(redis_.host(), clock_));
  store.set("k", "before");
  redis_.stop();

  auto failure = [&](const char* what) {
    try {
      store.set("k", what);
    } catch (const StoreError& e) {
      return std::make_pair(e.attempted(), std::string(e.what()));
    }
    ADD_FAILURE() << "SET succeeded while Redis was down";
    return std::make_pair(false, std::string());
  };

  auto [attempted, message] = failure("during");
  EXPECT_TRUE(attempted);
  EXPECT_THAT(message, HasSubstr("SET k"));
  EXPECT_THAT(message, HasSubstr(redis_.host() + ":6379"));
  EXPECT_FALSE(store.connected());

  // Back-offs of 1 s, 2 s, 4 s and 4 s: just before each runs out the
  // command is refused; when it has run out a connect is attempted.
  for (const int backoff_ms : {1000, 2000, 4000, 4000}) {
    clock_.now += milliseconds(backoff_ms - 1);
    EXPECT_FALSE(failure("refused").first) << backoff_ms;
    clock_.now += milliseconds(1);
    EXPECT_TRUE(failure("attempted").first) << backoff_ms;
  }

  redis_.start();
  EXPECT_FALSE(failure("still in back-off").first);
  clock_.now += milliseconds(4000);
  log_.clear();
  store.set("k", "after");
  EXPECT_EQ(redis_.get("k"), "after");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("INFO Redis at " + redis_.host()));
  EXPECT_THAT(log_[0], HasSubstr("5 commands were skipped"));

  // A new outage starts again from the shortest back-off.
  redis_.stop();
  EXPECT_TRUE(failure("x").first);
  clock_.now += milliseconds(1000);
  EXPECT_TRUE(failure("x").first);
}

// A resolver for Store::Options::resolve that the test drives: it counts
// its lookups and answers what `answer` holds, or, while held, nothing
// until released. Its lookups share its state, so one that the store
// abandoned may outlive it; the destructor releases it.
class TestResolver {
 public:
  ~TestResolver() { release(); }

  Resolver function() const {
    return [state = state_](const std::string&) {
      std::unique_lock<std::mutex> lock(state->mu);
      ++state->calls;
      state->cv.wait(lock, [&] { return !state->held; });
      return state->answer;
    };
  }
  void answer(ResolvedHost answer) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->answer = std::move(answer);
  }
  void hold() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->held = false;
    }
    state_->cv.notify_all();
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    ResolvedHost answer{std::nullopt, "Name or service not known"};
    bool held = false;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A host name that gives no address, at once or not within the time-out,
// is a failed connect: an attempted error, then the back-off, with no
// lookup while it runs. Once the name resolves again, the store connects
// to the address it gave.
struct LookupCase {
  const char* name;
  bool hangs;
  const char* cause;
};

class StoreLookupTest : public StoreTest,
                        public ::testing::WithParamInterface<LookupCase> {};

TEST_P(StoreLookupTest, FailedLookupIsAFailedConnect) {
  TestResolver resolver;
  if (GetParam().hangs) resolver.hold();
  Store::Options o = options_for("redis.test", clock_);
  o.timeout = milliseconds(300);
  o.resolve = resolver.function();
  Store store(std::move(o));

  const auto start = Store::Clock::now();
  try {
    store.get("k");
    ADD_FAILURE() << "GET succeeded without an address";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.attempted());
    EXPECT_EQ(std::string(e.what()),
              std::string("GET k: connect to Redis at redis.test:6379: ") +
                  GetParam().cause);
  }
  // Returned at all: a lookup that hangs would otherwise hold it for ever.
  EXPECT_LT(Store::Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(resolver.calls(), 1);

  clock_.now += milliseconds(999);
  try {
    store.get("k");
    ADD_FAILURE() << "GET succeeded during the back-off";
  } catch (const StoreError& e) {
    EXPECT_FALSE(e.attempted());
  }
  EXPECT_EQ(resolver.calls(), 1);

  resolver.release();
  resolver.answer({redis_.host(), ""});
  redis_.command({"SET", "k", "v"});
  clock_.now += milliseconds(1);
  EXPECT_EQ(store.get("k"), "v");
  EXPECT_EQ(resolver.calls(), 2);
  EXPECT_TRUE(store.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StoreLookupTest,
    ::testing::Values(LookupCase{"NoAddress", false,
                                 "Name or service not known"},
                      LookupCase{"NoAnswerWithinTheTimeOut", true,
                                 "time-out resolving redis.test"}),
    [](const ::testing::TestParamInfo<LookupCase>& row) {
      return std::string(row.param.name);
    });

// A server on 127.0.0.1 that accepts connections but never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // A store for it with a time-out of 200 ms.
  Store::Options store_options() const {
    Store::Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.timeout = milliseconds(200);
    return o;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server that accepts the connection but never answers: the command
// fails within the time-out instead of stalling the stage.
TEST(StoreTimeoutTest, SilentServerTimesOut) {
  SilentServer silent;
  Store store(silent.store_options());
  try {
    store.get("k");
    ADD_FAILURE() << "GET succeeded against a silent server";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.attempted());
    EXPECT_THAT(e.what(), HasSubstr("no answer within 200 ms"));
  }
  EXPECT_FALSE(store.connected());
}

// SETs written without waiting, whose answers never come: the first fails
// within the time-out as attempted, the rest of the batch is refused.
TEST(StoreTimeoutTest, SentSetsWithoutAnswerFailOnce) {
  SilentServer silent;
  Store store(silent.store_options());
  store.send_set("a", "1");
  store.send_set("b", "2");
  EXPECT_TRUE(store.connected());
  const std::vector<std::optional<StoreError>> stored = store.collect_writes();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[0] && stored[1]);
  EXPECT_TRUE(stored[0]->attempted());
  EXPECT_THAT(stored[0]->what(), HasSubstr("SET a"));
  EXPECT_THAT(stored[0]->what(), HasSubstr("no answer within 200 ms"));
  EXPECT_FALSE(stored[1]->attempted());
  EXPECT_FALSE(store.connected());
}

}  // namespace
}  // namespace corvaned
