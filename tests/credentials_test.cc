// The daemon checks its event-connection credentials at start-up and ends
// with status 1, naming the file, before any thread starts.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;

struct Case {
  const char* name;
  std::string cert;    // contents of trellum.cert; empty: no file
  std::string key;     // contents of trellum.key; empty: no file
  std::string cacert;  // --cacert contents; empty: option not given
  const char* named;   // the file the message must name
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CredentialsTest, BadCredentialsEndTheDaemonAtStartUp) {
  const TestCerts& c = test_certs();
  const std::string cert = slurp(c.client_cert);
  const std::string key = slurp(c.client_key);
  const std::vector<Case> cases = {
      {"no certificate", "", key, "", "trellum.cert"},
      {"certificate not PEM", "not a certificate\n", key, "", "trellum.cert"},
      {"no key", cert, "", "", "trellum.key"},
      {"key of another certificate", cert, slurp(c.server_key), "",
       "trellum.key"},
      {"CA file not PEM", cert, key, "garbage\n", "ca.pem"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedTempDir dir;
    dir.write("list.json", R"({"urls": []})");
    if (!k.cert.empty()) dir.write("trellum.cert", k.cert);
    if (!k.key.empty()) dir.write("trellum.key", k.key);
    std::vector<std::string> argv = {
        CORVANED_PATH,   "--infile",  "list.json", "--redis", "127.0.0.1",
        "--trellumhost", "127.0.0.1", "--delay",   "5"};
    if (!k.cacert.empty()) {
      argv.push_back("--cacert");
      argv.push_back(dir.write("ca.pem", k.cacert));
    }
    const RunResult r = run_process(
        argv, {dir.path().string(), std::chrono::milliseconds(10000), ""});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(k.named));
    // Nothing ran: no iteration, no result stage, no log line.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace corvane_test
