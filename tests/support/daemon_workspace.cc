/*
 * Sets up a directory in which test daemons run, starts them there with the options they share,
 * and reads back the records they leave in Redis. The key prefix ties these together: it is picked
 * up from a daemon's arguments at start and used for later lookups. The free functions at the end
 * build keys, check-lists and waits for tests that need no workspace.
 */
#include "tests/support/daemon_workspace.h"

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/certs.h"

namespace corvane_test {

DaemonWorkspace::DaemonWorkspace() {
  std::filesystem::copy_file(test_certs().client_cert,
                             dir_.file("trellum.cert"));
  std::filesystem::copy_file(test_certs().client_key, dir_.file("trellum.key"));
}

DaemonWorkspace::DaemonWorkspace(RedisServer& redis, std::string event_host)
    : DaemonWorkspace() {
  // Only the address is kept, so the redis-server must outlive this workspace.
  redis_ = &redis;
  event_host_ = std::move(event_host);
}

DaemonWorkspace::~DaemonWorkspace() = default;

void DaemonWorkspace::write_list(std::string_view text) const {
  const std::string draft = dir_.write("list.json.new", std::string(text));
  // Renaming a finished draft over the list means a daemon that opens it meanwhile reads the old
  // text or the new one, never half of either.
  std::filesystem::rename(draft, list_path());
}

ChildProcess& DaemonWorkspace::start(const std::vector<std::string>& args,
                                     std::optional<int> stdout_pipe_size,
                                     const std::vector<std::string>& launcher) {
  if (redis_ == nullptr) {
    throw std::logic_error("this workspace has no redis-server to start with");
  }
  // The launcher's words come first, so a wrapper command can run the daemon as its own arguments.
  std::vector<std::string> argv = launcher;
  for (const std::string& arg :
       {std::string(CORVANED_PATH), std::string("--infile"),
        std::string("list.json"), std::string("--redis"), redis_->host(),
        std::string("--trellumhost"), event_host_, std::string("--cacert"),
        test_certs().ca}) {
    argv.push_back(arg);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv.push_back(args[i]);
    // After {"--prefix", "x"}, record_key("u") gives "x:lastcheck:u". A later start without the
    // option leaves the prefix as it was.
    if (args[i] == "--prefix" && i + 1 < args.size()) prefix_ = args[i + 1];
  }
  // Held by pointer, so references returned earlier stay valid when another start grows the list.
  daemons_.push_back(
      std::make_unique<ChildProcess>(argv, path(), stdout_pipe_size));
  return *daemons_.back();
}

std::string DaemonWorkspace::record_key(const std::string& url) const {
  return corvane_test::record_key(url, prefix_);
}

std::optional<nlohmann::json> DaemonWorkspace::record(const std::string& url) {
  if (redis_ == nullptr) {
    throw std::logic_error("this workspace has no redis-server to read");
  }
  return stored_record(*redis_, url, prefix_);
}

std::string record_key(const std::string& url, const std::string& prefix) {
  return prefix + ":lastcheck:" + url;
}

std::optional<nlohmann::json> stored_record(RedisServer& redis,
                                            const std::string& url,
                                            const std::string& prefix) {
  const std::optional<std::string> text = redis.get(record_key(url, prefix));
  // A missing key gives nullopt, while a stored text that isn't JSON makes parse() throw.
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

std::string check_list(const std::vector<std::string>& urls) {
  nlohmann::json entries = nlohmann::json::array();
  for (const std::string& url : urls) {
    entries.push_back({{"url", url}, {"tests", nullptr}});
  }
  return nlohmann::json{{"urls", entries}}.dump();
}

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds STEP{20};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it gets one try even with a zero timeout and
  // another after the last sleep. With 50 ms and a quick condition, the tries fall at about 0, 20,
  // 40 and 60 ms before it returns false.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(STEP);
  }
  return true;
}

}  // namespace corvane_test
