/*
 * Runs whole page checks against local servers and compares the return code and the content-test
 * marks. Plain cases use the fixture's site, TLS cases start a site of their own, and raw loopback
 * sockets stand in for hosts that refuse or stall. The HTTP client's trust store and the SSL_CERT
 * variables belong to the whole process, so the tests that change them put the test CA back at
 * their end. Another test sends a check through a real worker and its queues.
 */
#include "corvaned/page_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "corvaned/daemon_metrics.h"
#include "corvaned/worker.h"
#include "tests/support/canned_server.h"
#include "tests/support/certs.h"
#include "tests/support/page_routes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace corvaned {
namespace {

using corvane_test::add_routes;
using corvane_test::CaseName;
using corvane_test::json_ref;
using corvane_test::rc_text;
using corvane_test::SiteTls;
using corvane_test::TestSite;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Loopback sockets.

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choosing.
class LoopbackSocket {
 public:
  // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
  // then tells which it chose.
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { close_now(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  // Accepts connections into the backlog but never serves them.
  void listen_without_accepting() { EXPECT_EQ(listen(fd_, 16), 0); }
  // Setting fd_ to -1 makes a second call harmless: the destructor calls this again, and by then
  // the number may belong to another open descriptor.
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

class PageCheckTest : public corvane_test::PageSiteTest {};

// ---------------------------------------------------------------------------
// Failed GETs.

TEST_F(PageCheckTest, RefusedConnectionFailsAndTestsRunOnEmptyText) {
  LoopbackSocket closed;
  const int port = closed.port();
  // Once the socket is closed nothing listens on its port, so a connection to it is refused.
  closed.close_now();
  const CheckResult result = check(fmt::format("http://127.0.0.1:{}/", port),
                                   R"({"positive":["."],"negative":["x"]})");
  EXPECT_EQ(result.rc, ReturnCode(std::string("ConnectionError")));
  // On empty text "." finds no character and fails, while the negative "x" is absent and passes.
  EXPECT_EQ(result.opt, (Marks{"F", "P"}));
}

TEST_F(PageCheckTest, AnswerThatIsNotHttpReportsInvalidResponse) {
  corvane_test::CannedServer garbage("garbage\r\n\r\n");
  EXPECT_EQ(check(garbage.url()).rc,
            ReturnCode(std::string("InvalidResponse")));
}

struct StallCase {
  const char* name;
  const char* scheme;
  bool silent_listener;  // otherwise the site's /stall-body
  const char* kind;
};
// Found by GoogleTest through the argument's type, so that a failure shows the case name instead
// of raw bytes.
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public PageCheckTest,
                  public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, IsCutAtTheTimeout) {
  settings_.timeout = 1;
  LoopbackSocket silent;
  // The kernel completes TCP connections into the backlog by itself, so connecting succeeds and
  // the stall comes later. Over http the request then gets no answer, a ReadTimeout; over https
  // the handshake gets none, which still counts as connecting, a ConnectTimeout.
  silent.listen_without_accepting();
  const std::string url =
      GetParam().silent_listener
          ? fmt::format("{}://127.0.0.1:{}/", GetParam().scheme, silent.port())
          : site_.url("/stall-body");
  const auto begun = std::chrono::steady_clock::now();
  const CheckResult result = check(url);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(result.rc, ReturnCode(std::string(GetParam().kind)));
  // The site would stall for 30 s; the check must give up near 1 s.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // The lower bound shows that the check did wait, with 100 ms of slack; the upper one leaves room
  // for a slow machine yet stays well under the site's stall.
  EXPECT_LT(took, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StallTest,
    ::testing::Values(
        StallCase{"NoAnswerToRequest", "http", true, "ReadTimeout"},
        StallCase{"NoTlsHandshake", "https", true, "ConnectTimeout"},
        StallCase{"BodyStopsHalfway", "http", false, "ReadTimeout"}),
    CaseName());

TEST_F(PageCheckTest, HttpsVerifiesCertificateAndName) {
  const struct {
    SiteTls tls;
    ReturnCode rc;
  } cases[] = {
      {SiteTls::TRUSTED, 200},
      {SiteTls::UNTRUSTED, std::string("SSLCertVerificationError")},
      {SiteTls::WRONG_NAME, std::string("SSLCertVerificationError")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tls));
    TestSite tls_site(c.tls);
    add_routes(tls_site);
    tls_site.start();
    const CheckResult result = check(tls_site.url("/landing"));
    EXPECT_EQ(result.rc, c.rc);
    // A certificate is judged during the handshake, before any request is sent, so a site that is
    // turned down must have seen none.
    EXPECT_EQ(tls_site.requests().size(), c.rc == ReturnCode(200) ? 1u : 0u);
  }
}

// A check's last GET reaches the phase histograms: over HTTPS its TLS
// handshake too, and a failed walk adds nothing.
TEST_F(PageCheckTest, LastGetOfTheWalkIsTimedByPhase) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  DaemonMetrics metrics;
  // Copies the present count of each phase histogram, so that two moments can be compared as whole
  // arrays.
  const auto counts = [&metrics] {
    std::array<std::uint64_t, CHECK_PHASES.size()> c{};
    for (std::size_t p = 0; p < c.size(); ++p) {
      c[p] = metrics.page_phase[p].snapshot().count;
    }
    return c;
  };
  const auto timed_check = [&](const std::string& url) {
    return url_load_times(url, nullptr, nullptr, settings_, &metrics);
  };
  // Positions in the order in which url_load_times hands over the phases. Name lookup, at 0, is
  // not asserted for the good walk.
  enum { kConnect = 1, kTls = 2, kFirstByte = 3, kTotal = 4 };
  ASSERT_EQ(timed_check(tls_site.url("/landing")).rc, ReturnCode(200));
  const auto after = counts();
  for (const int p : {kConnect, kTls, kFirstByte, kTotal}) {
    EXPECT_EQ(after[p], 1u) << CHECK_PHASES[p];
  }
  EXPECT_NE(timed_check("http://127.0.0.1:1/").rc, ReturnCode(200));
  // Compares all phases, name lookup included: a walk without an answer never reaches
  // observe_page_phases.
  EXPECT_EQ(counts(), after);
}

TEST_F(PageCheckTest, OperatorPointsTheDefaultTrustStoreAtAPrivateBundle) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  const struct {
    const char* cert_file;
    ReturnCode rc;
  } cases[] = {
      {corvane_test::test_certs().ca.c_str(), 200},
      {corvane_test::test_certs().other_ca.c_str(),
       std::string("SSLCertVerificationError")},
  };
  // The site and its certificate stay the same; only the CA file that the client trusts changes
  // between the cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_file);
    ASSERT_EQ(setenv("SSL_CERT_FILE", c.cert_file, 1), 0);
    // Must follow setenv, as the variable takes effect only when the trust store is set up.
    init_http_client();  // as the daemon starts
    EXPECT_EQ(check(tls_site.url("/landing")).rc, c.rc);
  }
  unsetenv("SSL_CERT_FILE");
  // Later tests in this process need the test CA again, not the store of the last case.
  init_http_client(corvane_test::test_certs().ca);
}

// The default trust store is read at start-up, hashed directories included:
// certificates removed afterwards still verify, as no check reads the disk.
TEST_F(PageCheckTest, DefaultTrustStoreReadsItsDirectoriesOnceAtStart) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  const std::string ca = corvane_test::test_certs().ca;
  std::FILE* pem = std::fopen(ca.c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* cert = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(cert, nullptr);
  // OpenSSL finds a certificate in a directory by file name: its subject hash as eight hex digits,
  // then a dot and a number that tells equal hashes apart.
  const unsigned long hash = X509_subject_name_hash(cert);
  X509_free(cert);
  corvane_test::ScopedTempDir dir;
  const std::filesystem::path hashed =
      dir.path() / fmt::format("{:08x}.0", hash);
  std::filesystem::copy_file(ca, hashed);
  // With no bundle file to load, only the directory can supply the CA.
  ASSERT_EQ(setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1), 0);
  // The value is a colon-separated list; its missing first entry must not keep the second from
  // being read.
  ASSERT_EQ(setenv("SSL_CERT_DIR",
                   ("/nonexistent/certs:" + dir.path().string()).c_str(), 1),
            0);
  init_http_client();  // as the daemon starts
  // The order matters: removed after start-up but before the check, the file can only help if it
  // was already loaded.
  std::filesystem::remove(hashed);
  EXPECT_EQ(check(tls_site.url("/landing")).rc, ReturnCode(200));
  unsetenv("SSL_CERT_DIR");
  unsetenv("SSL_CERT_FILE");
  init_http_client(corvane_test::test_certs().ca);
}

TEST_F(PageCheckTest, HttpsCheckFitsAWorkerStack) {
  TestSite tls_site(SiteTls::TRUSTED);
  add_routes(tls_site);
  tls_site.start();
  // The worker outlives the test, so what it uses is never destroyed.
  static Settings& settings = *new Settings;
  static WorkQueue& urlq = *new WorkQueue;
  static ResultQueue& logq = *new ResultQueue;
  static DaemonMetrics& metrics = *new DaemonMetrics;
  // The check runs on the worker's own thread, so its stack, not the larger one of the main
  // thread, has to hold the TLS handshake.
  start_workers(1, settings, urlq, logq, metrics);
  urlq.put({make_entry(tls_site.url("/landing"),
                       json_ref(R"({"positive":["^welcome home$"]})"))});
  // The bounded wait turns a lost result into a failed assertion instead of a hang.
  const std::optional<CheckResult> result =
      logq.take_for(std::chrono::seconds(30));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rc, ReturnCode(200));
  EXPECT_EQ(result->opt, (Marks{"P", ""}));
}

// ---------------------------------------------------------------------------
// Body text.

TEST_F(PageCheckTest, BodyIsDecodedByDeclaredOrGuessedCharset) {
  const struct {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/bytes/latin1-declared", R"(^Grüße$)"},
      {"/bytes/utf8-declared", R"(^Grüße$)"},
      {"/bytes/utf8-undeclared", R"(^Grüße$)"},
      {"/bytes/latin1-undeclared", R"(^Grüße$)"},
      {"/bytes/gzip", R"(^gzip body: Grüße aus Köln$)"},
      {"/bytes/windows-1252-as-latin1", R"(^“5 €”$)"},
      {"/bytes/utf8-bom", R"(^<!DOCTYPE html>$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The patterns are anchored at both ends, so a stray character fails them too: a byte order
    // mark left in the text would stand before "<!DOCTYPE" and break the match.
    const std::string tests = Json{{"positive", {c.pattern}}}.dump();
    const CheckResult result = check(site_.url(c.path), tests.c_str());
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(result.opt, (Marks{"P", ""}));
  }
}

// ---------------------------------------------------------------------------
// Content tests on a page.

TEST_F(PageCheckTest, RejectedPatternTurnsAnAnswerIntoAFailureWord) {
  // The page itself answers, but "[" is an unclosed character class. The failure replaces the 200
  // in rc, and opt stays empty although "welcome" is a valid pattern.
  const CheckResult result = check(
      site_.url("/landing"), R"({"positive":["welcome"],"negative":["["]})");
  EXPECT_THAT(rc_text(result.rc), StartsWith("InvalidPattern_"));
  EXPECT_EQ(result.opt, std::nullopt);
}

TEST_F(PageCheckTest, EmptyTestsGiveNoMarks) {
  for (const char* tests : {"null", "{}"}) {
    const CheckResult result = check(site_.url("/landing"), tests);
    EXPECT_EQ(result.rc, ReturnCode(200));
    EXPECT_EQ(result.opt, std::nullopt) << tests;
  }
  // An object with some other key does count as tests: they run with no patterns and give two
  // empty marks, not nullopt.
  const CheckResult with_other_keys =
      check(site_.url("/landing"), R"({"note":"no lists"})");
  EXPECT_EQ(with_other_keys.opt, (Marks{"", ""}));
}

}  // namespace
}  // namespace corvaned
