#include "trellum/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "tests/support/certs.h"
#include "tests/support/listener.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "trellum/event.h"
#include "trellum/socket_bio.h"
#include "trellum/test_peers.h"

namespace trellum {
namespace {

using namespace std::chrono_literals;
using corvane_test::test_certs;
using corvane_test::TrellumListener;

constexpr char MESSAGE[] = "ERROR TrellumClient reconnect attempt failed";
constexpr auto WAIT = 10s;

// Short bounds: a test that hits one must still finish quickly.
TrellumClient::Options options_for(int port,
                                   const std::string& host = "127.0.0.1") {
  const auto& certs = test_certs();
  TrellumClient::Options o;
  o.host = host;
  o.port = port;
  o.cert = certs.client_cert;
  o.key = certs.client_key;
  o.cacert = certs.ca;
  o.connect_timeout = 2s;
  o.handshake_timeout = 2s;
  o.write_timeout = 2s;
  return o;
}

TrellumEvent numbered(int n) {
  return TrellumEvent({.flags = 1,
                       .rc = n % 3,
                       .hostname = "websites",
                       .object = "SITE-" + std::to_string(n),
                       .data = "event " + std::to_string(n)});
}

// Standard error written during `body`, as the library leaves it.
std::string stderr_of(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// A plain TCP connect from the test itself. Accepts come in connect order,
// so once a peer has accepted this one, every earlier attempt is counted.
void connect_sentinel(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int opens_in(const std::string& listener_err) {
  int n = 0;
  for (auto at = listener_err.find(": open,"); at != std::string::npos;
       at = listener_err.find(": open,", at + 1)) {
    ++n;
  }
  return n;
}

TEST(TrellumClientTest, EventsArriveIntactAndInOrder) {
  TrellumListener listener;
  TrellumClient client(options_for(listener.port()));
  ASSERT_TRUE(client.connected());
  std::vector<TrellumEvent> sent;
  for (int n = 0; n < 20; ++n) sent.push_back(numbered(n));
  sent.push_back(TrellumEvent({.flags = 0,
                               .rc = 2,
                               .object = "AVERAGE_RESPONSE",
                               .data = "Average response 0.120000s|gauge="
                                       "0.120000;1.000000;2.000000;0;0"}));
  const std::string out = stderr_of([&] {
    for (const auto& e : sent) client.send_event(e);
  });
  EXPECT_EQ(out, "");

  const auto got = listener.events_until(sent.size(), WAIT);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i]["conn"], 1);
    EXPECT_EQ(got[i]["flags"], sent[i].flags());
    EXPECT_EQ(got[i]["rc"], sent[i].rc());
    EXPECT_EQ(got[i]["timestamp"], sent[i].timestamp());
    EXPECT_EQ(got[i]["datalen"], sent[i].datalen());
    EXPECT_EQ(got[i]["hostname"], sent[i].hostname());
    EXPECT_EQ(got[i]["object"], sent[i].objectname());
    EXPECT_EQ(got[i]["data"], sent[i].data());
  }
}

// The event daemon away, in the two ways it can be away.
struct DownCase {
  const char* name;
  bool accepts;        // a listener that accepts and closes, or none at all
  const char* reason;  // last_failure() afterwards
};

void PrintTo(const DownCase& row, std::ostream* os) { *os << row.name; }

class ReceiverDownTest : public ::testing::TestWithParam<DownCase> {};

TEST_P(ReceiverDownTest, TwoEventsGiveFiveAttemptsAndTwoMessages) {
  std::optional<TcpPeer> peer;
  int port = 0;
  if (GetParam().accepts) {
    peer.emplace(TcpPeer::Mode::ACCEPT_AND_CLOSE);
    port = peer->port();
  } else {
    port = closed_port();
  }
  std::string out = stderr_of([&] {
    TrellumClient client(options_for(port));  // one attempt, silent
    EXPECT_FALSE(client.connected());
    client.send_event(numbered(1));                    // two attempts
    EXPECT_FALSE(client.try_send_event(numbered(2)));  // two attempts
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.last_failure(), GetParam().reason);
  });
  EXPECT_EQ(out, std::string(MESSAGE) + MESSAGE);
  if (peer) {
    connect_sentinel(port);
    ASSERT_TRUE(peer->wait_accepted(6, WAIT));
    EXPECT_EQ(peer->accepted(), 6);  // five from the client, then ours
  }
}

// A program that gives an error sink gets each message there, exactly, and
// nothing on standard error.
TEST(TrellumClientTest, ErrorSinkTakesTheMessageInsteadOfStandardError) {
  std::vector<std::string> sunk;
  TrellumClient::Options options = options_for(closed_port());
  options.error_sink = [&sunk](std::string_view message) {
    sunk.emplace_back(message);
  };
  const std::string out = stderr_of([&] {
    TrellumClient client(std::move(options));
    client.send_event(numbered(1));
    EXPECT_FALSE(client.try_send_event(numbered(2)));
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(sunk, (std::vector<std::string>{MESSAGE, MESSAGE}));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReceiverDownTest,
    ::testing::Values(DownCase{"Refusing", false, "connection refused"},
                      DownCase{"AcceptingAndClosing", true,
                               "handshake failed: connection closed "
                               "by peer"}),
    [](const ::testing::TestParamInfo<DownCase>& row) {
      return std::string(row.param.name);
    });

TEST(TrellumClientTest, ReceiverRestartedBetweenEventsCostsOneReconnect) {
  auto first = std::make_unique<TrellumListener>();
  const int port = first->port();
  TrellumClient client(options_for(port));
  const std::string out = stderr_of([&] {
    client.send_event(numbered(1));
    ASSERT_TRUE(first->next_event(WAIT));
    ASSERT_EQ(first->stop(), 0);
    first.reset();

    TrellumListener second("127.0.0.1", port);
    client.send_event(numbered(2));
    const auto event = second.next_event(WAIT);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["object"], "SITE-2");
    EXPECT_TRUE(client.try_send_event(numbered(3)));
    EXPECT_EQ(client.last_failure(), "");
    ASSERT_TRUE(second.next_event(WAIT));
    EXPECT_EQ(opens_in(second.err()), 1);
  });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.connections_made(), 2u);
}

TEST(TrellumClientTest, PeerClosingMidStreamCostsOneReconnectNotTheProcess) {
  // The default action of SIGPIPE ends the process: make sure that is what
  // a stray one would do here.
  struct sigaction previous;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &previous);

  const auto& certs = test_certs();
  TlsPeer peer({.cert = certs.server_cert,
                .key = certs.server_key,
                .cacert = certs.ca,
                .close_after = 3});
  TrellumClient client(options_for(peer.port()));
  const std::string out = stderr_of([&] {
    for (int n = 1; n <= 3; ++n) client.send_event(numbered(n));
    ASSERT_TRUE(
        peer.wait_until([](const auto& s) { return s.closed == 1; }, WAIT));
    for (int n = 4; n <= 6; ++n) client.send_event(numbered(n));
    ASSERT_TRUE(peer.wait_until(
        [](const auto& s) { return s.packet_count == 6; }, WAIT));
  });
  EXPECT_EQ(out, "");
  const auto state = peer.snapshot();
  EXPECT_EQ(state.handshakes, 2);
  ASSERT_EQ(state.packets.size(), 6u);
  for (int n = 1; n <= 6; ++n) {
    const std::string data(
        reinterpret_cast<const char*>(state.packets[n - 1].data() + 148));
    EXPECT_EQ(data, "event " + std::to_string(n));
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

// The client's own certificate checks: each row is a server certificate
// and the host the client asks for.
struct ServerCase {
  const char* name;
  std::string host;
  std::string cert;
  std::string key;
  bool accepted;
};

void PrintTo(const ServerCase& row, std::ostream* os) { *os << row.name; }

class ServerCertificateTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerCertificateTest, HandshakeVerifiesChainAndName) {
  const ServerCase& c = GetParam();
  TrellumListener::Options lo;
  lo.cert = c.cert;
  lo.key = c.key;
  TrellumListener listener(lo);
  std::string out = stderr_of([&] {
    TrellumClient client(options_for(listener.port(), c.host));
    EXPECT_EQ(client.connected(), c.accepted);
    EXPECT_EQ(client.try_send_event(numbered(1)), c.accepted);
    EXPECT_EQ(client.last_failure().starts_with("certificate rejected: "),
              !c.accepted)
        << client.last_failure();
  });
  if (c.accepted) {
    EXPECT_EQ(out, "");
    EXPECT_TRUE(listener.next_event(WAIT));
  } else {
    EXPECT_EQ(out, MESSAGE);
    EXPECT_TRUE(listener.wait_for_err_line("TLS handshake failed", WAIT));
    EXPECT_FALSE(listener.next_event(0ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ServerCertificateTest,
    ::testing::Values(ServerCase{"AddressInCertificate", "127.0.0.1",
                                 test_certs().server_cert,
                                 test_certs().server_key, true},
                      ServerCase{"NameInCertificate", "localhost",
                                 test_certs().server_cert,
                                 test_certs().server_key, true},
                      ServerCase{"WrongNameForAddress", "127.0.0.1",
                                 test_certs().wrong_name_cert,
                                 test_certs().wrong_name_key, false},
                      ServerCase{"WrongNameForName", "localhost",
                                 test_certs().wrong_name_cert,
                                 test_certs().wrong_name_key, false},
                      ServerCase{"UntrustedCa", "127.0.0.1",
                                 test_certs().untrusted_server_cert,
                                 test_certs().untrusted_server_key, false}),
    [](const ::testing::TestParamInfo<ServerCase>& row) {
      return std::string(row.param.name);
    });

// No cacert: the default verify paths, which SSL_CERT_FILE redirects.
TEST(TrellumClientTest, DefaultTrustStoreHonoursSslCertFile) {
  TrellumListener listener;
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  auto o = options_for(listener.port());
  o.cacert.reset();

  setenv("SSL_CERT_FILE", test_certs().ca.c_str(), 1);
  EXPECT_TRUE(TrellumClient(o).connected());
  setenv("SSL_CERT_FILE", test_certs().other_ca.c_str(), 1);
  EXPECT_FALSE(TrellumClient(o).connected());

  if (previous) {
    setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// Checks how many connects a client has made to a holding `peer`: a
// sentinel connect of the test's own is accepted after every earlier
// attempt, so once n attempts and all the sentinels are in, an extra
// attempt would be too.
struct AttemptCount {
  TcpPeer& peer;
  int sentinels = 0;
  void expect(int n) {
    connect_sentinel(peer.port());
    ++sentinels;
    EXPECT_TRUE(peer.wait_accepted(n + sentinels, WAIT));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.accepted(), n + sentinels);
  }
};

// A peer that accepts TCP and never answers: each attempt waits out the
// handshake bound, so after one the client makes none until a back-off
// (1 s, doubling) has passed, and events meanwhile are dropped at once.
TEST(TrellumClientTest, SilentServerStartsABackOff) {
  TcpPeer peer(TcpPeer::Mode::ACCEPT_AND_HOLD);
  auto now = std::chrono::steady_clock::now();
  auto o = options_for(peer.port());
  o.handshake_timeout = 300ms;
  o.now = [&now] { return now; };
  std::unique_ptr<TrellumClient> client;
  AttemptCount attempts{peer};
  const auto expect_attempts = [&](int n) { attempts.expect(n); };

  const auto start = std::chrono::steady_clock::now();
  std::string out = stderr_of([&] {
    client = std::make_unique<TrellumClient>(o);  // times out: back-off 1 s
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->last_failure(), "time-out in the TLS handshake");
    EXPECT_FALSE(client->try_send_event(numbered(1)));  // no attempt
  });
  EXPECT_EQ(out, MESSAGE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  expect_attempts(1);

  now += 999ms;
  stderr_of([&] { client->send_event(numbered(2)); });
  expect_attempts(1);

  now += 1ms;  // the back-off has passed: one attempt, then 2 s
  stderr_of([&] { client->send_event(numbered(3)); });
  expect_attempts(2);
  now += 1999ms;
  stderr_of([&] { client->send_event(numbered(4)); });
  expect_attempts(2);
  now += 1ms;
  stderr_of([&] { client->send_event(numbered(5)); });
  expect_attempts(3);
}

// A back-off kept outside the client outlives it: a client made for the
// same peer while it runs makes no attempt, not even when it is made, and
// says why; once it has passed, the next client tries and doubles it.
TEST(TrellumClientTest, BackOffKeptOutsideGoesOnInTheNextClient) {
  TcpPeer peer(TcpPeer::Mode::ACCEPT_AND_HOLD);
  auto now = std::chrono::steady_clock::now();
  auto o = options_for(peer.port());
  o.handshake_timeout = 300ms;
  o.now = [&now] { return now; };
  o.backoff = std::make_shared<Backoff>();
  AttemptCount attempts{peer};
  const auto expect_attempts = [&](int n) { attempts.expect(n); };

  stderr_of([&] { TrellumClient first(o); });  // times out: back-off 1 s
  EXPECT_EQ(o.backoff->current, 1s);
  expect_attempts(1);

  now += 999ms;
  stderr_of([&] {
    TrellumClient second(o);
    EXPECT_EQ(second.last_failure(), "time-out in the TLS handshake");
    EXPECT_FALSE(second.try_send_event(numbered(1)));
  });
  expect_attempts(1);

  now += 1ms;
  stderr_of([&] { TrellumClient third(o); });  // tries: back-off 2 s
  expect_attempts(2);
  EXPECT_EQ(o.backoff->current, 2s);
}

// Bounds that the clock can't count are no bounds, not bounds that have
// already passed.
TEST(TrellumClientTest, BoundsBeyondTheClockMeanNoBound) {
  TrellumListener listener;
  auto o = options_for(listener.port());
  o.connect_timeout = o.handshake_timeout = o.write_timeout = o.close_timeout =
      std::chrono::milliseconds::max();
  TrellumClient client(o);
  ASSERT_TRUE(client.connected()) << client.last_failure();
  EXPECT_TRUE(client.try_send_event(numbered(1)));
  client.close();  // the listener ends its side at once
  EXPECT_EQ(listener.events_until(1, WAIT).size(), 1u);
}

TEST(TrellumClientTest, BackOffBeyondTheClockHoldsOffEveryLaterAttempt) {
  TcpPeer peer(TcpPeer::Mode::ACCEPT_AND_HOLD);
  auto now = std::chrono::steady_clock::now();
  auto o = options_for(peer.port());
  o.handshake_timeout = 300ms;
  o.min_backoff = o.max_backoff = std::chrono::milliseconds::max();
  o.now = [&now] { return now; };
  std::optional<TrellumClient> client;
  stderr_of([&] { client.emplace(o); });  // times out: the back-off starts
  EXPECT_EQ(client->last_failure(), "time-out in the TLS handshake");
  now += std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(stderr_of([&] { client->send_event(numbered(1)); }), MESSAGE);
  connect_sentinel(peer.port());
  EXPECT_TRUE(peer.wait_accepted(2, WAIT));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 2);  // the first attempt and the sentinel
}

TEST(TimeAfterTest, SaturatesAtTheEndsOfTheClock) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const Deadline start = std::chrono::steady_clock::now();
  const struct {
    Deadline start;
    milliseconds wait;
    Deadline expected;
  } cases[] = {
      {start, 5ms, start + 5ms},
      {start, -5ms, start - 5ms},
      {start, 0ms, start},
      {start, milliseconds::max(), Deadline::max()},
      {start, milliseconds::min(), Deadline::min()},
      // Counts as nanoseconds, but not from here.
      {Deadline::max() - nanoseconds(1), 1ms, Deadline::max()},
      {Deadline::min() + nanoseconds(1), -1ms, Deadline::min()},
      {Deadline{}, std::chrono::duration_cast<milliseconds>(nanoseconds::max()),
       Deadline{} +
           std::chrono::duration_cast<milliseconds>(nanoseconds::max())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_after(c.start, c.wait), c.expected) << c.wait.count();
  }
}

TEST(TrellumClientTest, FullBacklogCannotHoldConnectPastItsBound) {
  // A listener that never accepts and whose queue is full: the kernel
  // drops further connection requests, so a connect would wait for the
  // system's own SYN retries (minutes).
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  auto o = options_for(ntohs(addr.sin_port));
  o.connect_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  TrellumClient client(o);
  EXPECT_FALSE(client.connected());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int f : fillers) ::close(f);
  ::close(fd);
}

TEST(TrellumClientTest, WriteToPeerThatNeverReadsEndsAtItsBound) {
  const auto& certs = test_certs();
  TlsPeer peer({.cert = certs.server_cert,
                .key = certs.server_key,
                .cacert = certs.ca,
                .never_read = true,
                .receive_buffer = 4096});
  auto o = options_for(peer.port());
  o.write_timeout = 200ms;
  TrellumClient client(o);
  ASSERT_TRUE(client.connected());
  // Writes succeed until the socket buffers are full; then one write runs
  // into its bound, and the event goes out on a new connection.
  std::string out = stderr_of([&] {
    for (int n = 0; n < 200000 && peer.snapshot().handshakes < 2; ++n) {
      client.send_event(numbered(n));
    }
  });
  EXPECT_EQ(peer.snapshot().handshakes, 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(client.connected());
}

// Construction that can't build a context: an error and no attempt.
struct BadCredentials {
  const char* name;
  std::function<void(TrellumClient::Options&, corvane_test::ScopedTempDir&)>
      spoil;
  std::string named_in_error;  // empty: nothing to look for
};

void PrintTo(const BadCredentials& row, std::ostream* os) { *os << row.name; }

class BadCredentialsTest : public ::testing::TestWithParam<BadCredentials> {};

TEST_P(BadCredentialsTest, ConstructionFailsWithoutConnecting) {
  corvane_test::ScopedTempDir dir;
  TcpPeer peer(TcpPeer::Mode::ACCEPT_AND_CLOSE);
  auto o = options_for(peer.port());
  GetParam().spoil(o, dir);
  try {
    TrellumClient client(o);
    ADD_FAILURE() << "construction succeeded";
  } catch (const TrellumError& e) {
    const std::string what = e.what();
    const std::string named = GetParam().named_in_error.empty()
                                  ? ""
                                  : dir.file(GetParam().named_in_error);
    if (!named.empty()) {
      EXPECT_NE(what.find(named), std::string::npos) << what;
    }
  }
  connect_sentinel(peer.port());
  ASSERT_TRUE(peer.wait_accepted(1, WAIT));
  EXPECT_EQ(peer.accepted(), 1);  // only ours
}

TEST_P(BadCredentialsTest, CheckClientCredentialsNamesTheSameFault) {
  corvane_test::ScopedTempDir dir;
  auto o = options_for(1);
  GetParam().spoil(o, dir);
  if (o.host.empty()) {
    // The files are fine; only the client lacks a host.
    EXPECT_NO_THROW(check_client_credentials(o.cert, o.key, o.cacert));
    return;
  }
  try {
    check_client_credentials(o.cert, o.key, o.cacert);
    ADD_FAILURE() << "credentials accepted";
  } catch (const TrellumError& e) {
    const std::string what = e.what();
    if (!GetParam().named_in_error.empty()) {
      EXPECT_NE(what.find(dir.file(GetParam().named_in_error)),
                std::string::npos)
          << what;
    }
  }
}

std::string copy_into(corvane_test::ScopedTempDir& dir, const std::string& name,
                      const std::string& from) {
  const auto r = corvane_test::run_process({"cp", from, dir.file(name)});
  if (r.status != 0) throw std::runtime_error("cp failed: " + r.err);
  return dir.file(name);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadCredentialsTest,
    ::testing::Values(
        BadCredentials{"NoCert", [](auto& o, auto&) { o.cert.clear(); }, ""},
        BadCredentials{"NoHost", [](auto& o, auto&) { o.host.clear(); }, ""},
        BadCredentials{"MissingCertFile",
                       [](auto& o, auto& d) { o.cert = d.file("absent.pem"); },
                       "absent.pem"},
        BadCredentials{"CertFileNotPem",
                       [](auto& o, auto& d) {
                         o.cert = d.write("cert.pem", "not a certificate\n");
                       },
                       "cert.pem"},
        BadCredentials{"MissingKeyFile",
                       [](auto& o, auto& d) { o.key = d.file("absent.key"); },
                       "absent.key"},
        BadCredentials{"KeyOfAnotherCertificate",
                       [](auto& o, auto& d) {
                         o.key =
                             copy_into(d, "other.key", test_certs().server_key);
                       },
                       "other.key"},
        BadCredentials{"KeyNotInCertFile",
                       [](auto& o, auto& d) {
                         o.cert = copy_into(d, "alone.pem",
                                            test_certs().client_cert);
                         o.key.reset();
                       },
                       "alone.pem"},
        BadCredentials{"EncryptedKeyWithoutPassPhrase",
                       [](auto& o, auto& d) {
                         const auto r = corvane_test::run_process(
                             {"openssl", "pkey", "-in", test_certs().client_key,
                              "-aes256", "-passout", "pass:secret", "-out",
                              d.file("locked.key")});
                         if (r.status != 0) throw std::runtime_error(r.err);
                         o.key = d.file("locked.key");
                       },
                       "locked.key"},
        BadCredentials{
            "MissingCaFile",
            [](auto& o, auto& d) { o.cacert = d.file("absent-ca.pem"); },
            "absent-ca.pem"},
        BadCredentials{
            "CaFileNotPem",
            [](auto& o, auto& d) { o.cacert = d.write("ca.pem", "junk\n"); },
            "ca.pem"}),
    [](const ::testing::TestParamInfo<BadCredentials>& row) {
      return std::string(row.param.name);
    });

TEST(TrellumClientTest, KeyMayFollowCertificateInOneFile) {
  corvane_test::ScopedTempDir dir;
  const auto r = corvane_test::run_process({"sh", "-c", "cat \"$0\" \"$1\"",
                                            test_certs().client_cert,
                                            test_certs().client_key});
  ASSERT_EQ(r.status, 0);
  TrellumListener listener;
  auto o = options_for(listener.port());
  o.cert = dir.write("both.pem", r.out);
  o.key.reset();
  EXPECT_NO_THROW(check_client_credentials(o.cert, o.key, o.cacert));
  TrellumClient client(o);
  EXPECT_TRUE(client.connected());
}

TEST(TrellumClientTest, CloseEndsConnectionAndClientStaysUsable) {
  TrellumListener listener;
  TrellumClient client(options_for(listener.port()));
  const std::string out = stderr_of([&] {
    client.send_event(numbered(1));
    client.close();
    EXPECT_FALSE(client.connected());
    client.close();
    // A close alert and no reset: the receiver sees the stream's end.
    EXPECT_TRUE(listener.wait_for_err_line("closed after 1 events", WAIT));

    client.send_event(numbered(2));
    EXPECT_TRUE(client.connected());
  });
  EXPECT_EQ(out, "");
  const auto events = listener.events_until(2, WAIT);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["conn"], 1);
  EXPECT_EQ(events[1]["conn"], 2);
}

TEST(TrellumClientTest, CloseWithoutConnectionDoesNothing) {
  const std::string out = stderr_of([&] {
    TrellumClient client(options_for(closed_port()));
    client.close();
    client.close();
    EXPECT_FALSE(client.connected());
  });
  EXPECT_EQ(out, "");
}

// A receiver that reads nothing until resume(), into a small buffer, so
// that a client's packets wait in the sockets between the two.
TlsPeer::Options lagging_receiver() {
  const auto& certs = test_certs();
  return {.cert = certs.server_cert,
          .key = certs.server_key,
          .cacert = certs.ca,
          .paused = true,
          .receive_buffer = 4096,
          .keep_packets = false};
}

TEST(TrellumClientTest, CloseLetsQueuedPacketsReachLaggingReceiver) {
  // The receiver does not read until the client has closed, so part of
  // what the client wrote still waits in its own socket when it closes,
  // and the server's session tickets may arrive only then. A close that
  // resets the connection would throw the waiting part away.
  TlsPeer peer(lagging_receiver());
  auto o = options_for(peer.port());
  o.close_timeout = 300ms;  // this peer ends its side only after resume()
  const std::string out = stderr_of([&] {
    TrellumClient client(o);
    ASSERT_TRUE(client.connected());
    for (int n = 0; n < 30; ++n) client.send_event(numbered(n));
    client.close();
  });
  ASSERT_EQ(out, "");
  peer.resume();
  EXPECT_TRUE(
      peer.wait_until([](const auto& s) { return s.packet_count == 30; }, WAIT))
      << peer.snapshot().packet_count;
}

// The kernel closes the socket of a killed process: a session ticket left
// unread in it would make that close a reset, and the lagging receiver's
// kernel would drop the events it had not read yet.
// The client of the test below, in a process of its own: started by it
// with the peer's port in KILLED_CLIENT_PORT, skipped otherwise.
TEST(KilledClientProcess, WritesThirtyEventsAndKillsItself) {
  const char* port = std::getenv("KILLED_CLIENT_PORT");
  if (port == nullptr)
    GTEST_SKIP() << "started by KilledClientLosesNothingItWrote";
  TrellumClient client(options_for(std::atoi(port)));
  // Long enough for the tickets, sent right after the handshake, to
  // arrive before the first event.
  std::this_thread::sleep_for(200ms);
  for (int n = 0; n < 30; ++n) client.send_event(numbered(n));
  ::raise(SIGKILL);
}

TEST(TrellumClientTest, KilledClientLosesNothingItWrote) {
  TlsPeer peer(lagging_receiver());
  // A new program, not a forked copy of this one: a fork of a process
  // with threads (the peer's) may inherit a lock that one of them held,
  // the sanitizers' allocator's among them, and hang on it.
  // Made before the fork: the child only calls execve, which takes no lock.
  std::vector<std::string> env_text{"KILLED_CLIENT_PORT=" +
                                    std::to_string(peer.port())};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = "client_test";
  std::string filter = "--gtest_filter=KilledClientProcess.*";
  char* const argv[] = {program.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  peer.resume();
  EXPECT_TRUE(
      peer.wait_until([](const auto& s) { return s.packet_count == 30; }, WAIT))
      << peer.snapshot().packet_count;
}

TEST(TrellumClientTest, PortOutOfRangeMakesEveryConnectFail) {
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    const std::string out = stderr_of([&] {
      TrellumClient client(options_for(port));
      EXPECT_FALSE(client.connected());
      client.send_event(numbered(1));
    });
    EXPECT_EQ(out, MESSAGE);
  }
}

TEST(TrellumClientTest, UnserializableEventRebuildsConnectionOnce) {
  TrellumListener listener;
  TrellumClient client(options_for(listener.port()));
  const std::string out =
      stderr_of([&] { client.send_event(TrellumEvent({.flags = 1LL << 32})); });
  EXPECT_EQ(out, MESSAGE);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(listener.wait_for_err_line("conn 2 ", WAIT));

  client.send_event(numbered(7));
  const auto event = listener.next_event(WAIT);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["conn"], 2);
  EXPECT_EQ(opens_in(listener.err()), 2);
}

// Through the system resolver. Its failed lookup starts a back-off, so the
// event is dropped without a second lookup.
TEST(TrellumClientTest, UnresolvableHostIsAFailedConnect) {
  const std::string host = "no-such-host.invalid";
  const std::string out = stderr_of([&] {
    TrellumClient client(options_for(5011, host));
    EXPECT_FALSE(client.connected());
    // A resolver that can't reach its name servers runs into the bound.
    const std::string failure = client.last_failure();
    EXPECT_TRUE(failure == "no IPv4 address" ||
                failure == "time-out resolving " + host)
        << failure;
    client.send_event(numbered(1));
    EXPECT_EQ(client.last_failure(), failure);
  });
  EXPECT_EQ(out, MESSAGE);
}

// A host name that gives no address, at once or not within the connect
// bound, is a failed connect that starts a back-off as a timed-out connect
// does: while the resolver is away, events are dropped at once instead of
// each waiting for two lookups. The back-off ends as usual, and a lookup
// that answers again connects.
struct LookupCase {
  const char* name;
  bool hangs;
  const char* failure;
};

void PrintTo(const LookupCase& row, std::ostream* os) { *os << row.name; }

class FailedLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FailedLookupTest, StartsABackOff) {
  TrellumListener listener;
  TestResolver resolver;
  if (GetParam().hangs) resolver.hold();
  auto now = std::chrono::steady_clock::now();
  // The name only the test resolver knows; the certificate is for it.
  auto o = options_for(listener.port(), "localhost");
  o.connect_timeout = 300ms;
  o.now = [&now] { return now; };
  o.resolve = resolver.function();
  std::optional<TrellumClient> client;

  const auto start = std::chrono::steady_clock::now();
  std::string out = stderr_of([&] {
    client.emplace(o);  // one failed lookup: back-off 1 s
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(client->last_failure(), GetParam().failure);
    EXPECT_FALSE(client->try_send_event(numbered(1)));  // no lookup
  });
  // Returned at all: a lookup that hangs would otherwise hold it for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(out, MESSAGE);
  EXPECT_EQ(resolver.calls(), 1);

  now += 999ms;
  stderr_of([&] { client->send_event(numbered(2)); });
  EXPECT_EQ(resolver.calls(), 1);
  now += 1ms;  // one lookup, failed again: back-off 2 s
  stderr_of([&] { client->send_event(numbered(3)); });
  EXPECT_EQ(resolver.calls(), 2);
  EXPECT_EQ(client->last_failure(), GetParam().failure);

  resolver.release();
  resolver.answer("127.0.0.1");
  now += 1999ms;
  stderr_of([&] { client->send_event(numbered(4)); });
  EXPECT_EQ(resolver.calls(), 2);
  now += 1ms;
  EXPECT_EQ(
      stderr_of([&] { EXPECT_TRUE(client->try_send_event(numbered(5))); }), "");
  EXPECT_EQ(resolver.calls(), 3);
  EXPECT_EQ(client->last_failure(), "");
  const auto event = listener.next_event(WAIT);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["object"], "SITE-5");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedLookupTest,
    ::testing::Values(LookupCase{"NoAddress", false, "no IPv4 address"},
                      LookupCase{"NoAnswerWithinTheBound", true,
                                 "time-out resolving localhost"}),
    [](const ::testing::TestParamInfo<LookupCase>& row) {
      return std::string(row.param.name);
    });

// Below the client: the socket BIO itself, writing into a connection the
// peer has reset. With write(2) this raises SIGPIPE, whose default action
// would end the test process.
TEST(SocketBioTest, WriteIntoResetConnectionFailsWithoutSignal) {
  struct sigaction previous;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &previous);

  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &size);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_NE(
      wait_for_socket(fd, POLLOUT, std::chrono::steady_clock::now() + WAIT), 0);
  ::close(accepted);  // FIN now; our next write draws a reset

  BIO* bio = new_socket_bio(fd);
  ASSERT_NE(bio, nullptr);
  set_bio_deadline(bio, std::chrono::steady_clock::now() + WAIT);
  const char byte = 'x';
  EXPECT_EQ(BIO_write(bio, &byte, 1), 1);
  // Wait for the reset to arrive rather than for time to pass.
  ASSERT_NE(
      wait_for_socket(fd, POLLERR, std::chrono::steady_clock::now() + WAIT), 0);
  // The kernel reports the reset as ECONNRESET or, for a connection the
  // peer had already half-closed, as EPIPE; after that every write is EPIPE,
  // the case that raises SIGPIPE without MSG_NOSIGNAL.
  EXPECT_EQ(BIO_write(bio, &byte, 1), -1);
  EXPECT_TRUE(bio_last_error(bio) == ECONNRESET || bio_last_error(bio) == EPIPE)
      << bio_last_error(bio);
  EXPECT_EQ(BIO_write(bio, &byte, 1), -1);
  EXPECT_EQ(bio_last_error(bio), EPIPE);

  BIO_free(bio);
  ::close(fd);
  ::close(server);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace trellum
