// The working directory of the daemon in an end-to-end test, and the few
// things such tests do with it: write its check-list, start it, and read
// the records it stored.
//
//   RedisServer redis;
//   auto listener = TrellumListener::on_dedicated_address(5011);
//   DaemonWorkspace workspace(redis, listener->address());
//   workspace.write_list(check_list({site.url()}));
//   ChildProcess& daemon = workspace.start({"--delay", "5"});
//   ASSERT_TRUE(wait_until([&] { return workspace.record(url).has_value(); },
//                          30s))
//       << daemon.err();
//
// The directory holds the test client's certificate and key as
// "trellum.cert" and "trellum.key", where the daemon looks for them, and
// the check-list "list.json". A peer of the test's own on a port that the
// daemon fixes (a receiver on 5011 that never answers, say) takes its
// address from dedicated_address(), which this header brings in.
//
// Ownership: the workspace owns its temporary directory and every daemon
// that start() started. The destructor ends those daemons, each by the PID
// it got when it started (SIGTERM, then SIGKILL after 5 s), reaps them, and
// then removes the directory. It starts and ends nothing else: the
// redis-server and the event daemon are the test's, and `redis` must
// outlive the workspace.
//
// Not thread safe: one test thread drives it.
#ifndef TESTS_SUPPORT_DAEMON_WORKSPACE_H_
#define TESTS_SUPPORT_DAEMON_WORKSPACE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ports.h"
#include "tests/support/redis_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {

class DaemonWorkspace {
 public:
  // A directory with the credentials only, for daemons that the test runs
  // itself and that end before they reach a peer; start() and record()
  // throw std::logic_error on it. Throws std::runtime_error when the
  // directory can't be made or the credentials copied.
  DaemonWorkspace();
  // As above, for daemons that store in `redis` and send events to
  // `event_host` (port 5011).
  DaemonWorkspace(RedisServer& redis, std::string event_host);
  ~DaemonWorkspace();
  DaemonWorkspace(const DaemonWorkspace&) = delete;
  DaemonWorkspace& operator=(const DaemonWorkspace&) = delete;

  const ScopedTempDir& dir() const { return dir_; }
  std::string path() const { return dir_.path().string(); }
  // The check-list's absolute path.
  std::string list_path() const { return dir_.file("list.json"); }

  // Replaces the check-list with `text` at once: writes it beside the list
  // and renames it over the list, so that a daemon reading at the same
  // moment sees the old file or the new one, never a part. Throws
  // std::runtime_error when the file can't be written.
  void write_list(std::string_view text) const;

  // Starts the daemon in the directory with "--infile list.json --redis
  // HOST --trellumhost EVENT_HOST --cacert TEST_CA" followed by `args`;
  // `stdout_pipe_size` as ChildProcess takes it. `launcher`, when given,
  // is a command that comes first and must end by executing the daemon's
  // command line in its own process (so that the process is the daemon's):
  // {"env", "http_proxy=..."}, say. Returns at once, without
  // waiting for the daemon to do anything. A "--prefix" among `args` is the
  // prefix that record() reads under from then on. The process belongs to
  // the workspace; the reference stays valid until the workspace goes.
  ChildProcess& start(const std::vector<std::string>& args = {},
                      std::optional<int> stdout_pipe_size = std::nullopt,
                      const std::vector<std::string>& launcher = {});

  // The Redis key of `url`'s last-check record under the daemon's prefix.
  std::string record_key(const std::string& url) const;
  // The record the daemon stored for `url`, read now through the test's
  // redis-server; nullopt when there is none. Throws what
  // RedisServer::command() throws, and nlohmann::json's parse_error when
  // the stored text is no JSON.
  std::optional<nlohmann::json> record(const std::string& url);

 private:
  // Before daemons_, so that the daemons have ended when it goes.
  ScopedTempDir dir_;
  RedisServer* redis_ = nullptr;
  std::string event_host_;
  std::string prefix_ = "corvane";
  std::vector<std::unique_ptr<ChildProcess>> daemons_;
};

// The Redis key of `url`'s last-check record under `prefix`.
std::string record_key(const std::string& url,
                       const std::string& prefix = "corvane");

// The record stored in `redis` under record_key(url, prefix), parsed;
// nullopt when there is none. Throws as DaemonWorkspace::record() does.
std::optional<nlohmann::json> stored_record(
    RedisServer& redis, const std::string& url,
    const std::string& prefix = "corvane");

// The text of a check-list with an entry for each of `urls`, in order, each
// without content tests.
std::string check_list(const std::vector<std::string>& urls);

// Asks `done` every 20 ms until it holds or `timeout` has passed; returns
// whether it held. For what tells no one when
// it changes (a key in Redis, a count in a site, a process's pending
// signals); the caller asserts on the result, with a message. The only
// polling loop of the end-to-end tests: anything that does signal (a
// daemon's line, an event) is waited for through that signal instead.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout);

}  // namespace corvane_test

#endif  // TESTS_SUPPORT_DAEMON_WORKSPACE_H_
