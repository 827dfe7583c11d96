/*
 * Creates the TLS test files by running a script, at most once per build tree as long as the
 * finished set stays in place. An exclusive file lock makes parallel test processes take turns,
 * and a marker file written last tells the later ones that the set is whole.
 */
#include "tests/support/certs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace corvane_test {
namespace {

TestCerts make() {
  const std::string dir = std::string(CORVANE_BINARY_DIR) + "/test-certs";
  std::filesystem::create_directories(CORVANE_BINARY_DIR);
  const std::string lock_path =
      std::string(CORVANE_BINARY_DIR) + "/test-certs.lock";
  const int lock = open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    throw std::runtime_error("cannot lock " + lock_path);
  }
  const std::string done = dir + "/complete";
  // A directory without the marker is left from a run that didn't finish, so it is wiped and made
  // afresh rather than used in part.
  if (!std::filesystem::exists(done)) {
    std::filesystem::remove_all(dir);
    std::vector<std::string> argv = {
        std::string(CORVANE_SOURCE_DIR) + "/scripts/make-test-certs", dir};
    for (int n = FIRST_DEDICATED_ADDRESS; n <= LAST_DEDICATED_ADDRESS; ++n) {
      argv.push_back("127.0.0." + std::to_string(n));
    }
    const RunResult r = run_process(argv);
    if (r.status != 0) {
      close(lock);
      throw std::runtime_error("make-test-certs failed: " + r.err);
    }
    close(open(done.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  close(lock);
  auto f = [&](const char* name) { return dir + "/" + name; };
  return TestCerts{dir,
                   f("ca.pem"),
                   f("ca.key"),
                   f("server.pem"),
                   f("server.key"),
                   f("client.pem"),
                   f("client.key"),
                   f("other-ca.pem"),
                   f("untrusted-server.pem"),
                   f("untrusted-server.key"),
                   f("wrong-name-server.pem"),
                   f("wrong-name-server.key")};
}

}  // namespace

const TestCerts& test_certs() {
  // Made on first use and kept for the process; if make() throws, the static stays uninitialised
  // and the next call tries again.
  static const TestCerts certs = make();
  return certs;
}

}  // namespace corvane_test
