// trellum-listen as a program: what it prints, whom it lets in, and how it
// ends.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/certs.h"
#include "tests/support/listener.h"
#include "tests/support/subprocess.h"
#include "trellum/client.h"
#include "trellum/event.h"
#include "trellum/test_peers.h"

namespace trellum {
namespace {

using namespace std::chrono_literals;
using corvane_test::test_certs;
using corvane_test::TrellumListener;

// Upper bound for anything a test expects to arrive. Checks that nothing more comes pass 0ms or
// 200ms instead, since there the whole bound may be spent waiting.
constexpr auto WAIT = 10s;

// Options for a client the listener should accept. Setting `cacert` keeps the platform's default
// verify paths out of the tests, and `host` must be a name or address that the listener's
// certificate covers, because the client matches the two.
TrellumClient::Options client_options(const std::string& host, int port) {
  const auto& certs = test_certs();
  TrellumClient::Options o;
  o.host = host;
  o.port = port;
  o.cert = certs.client_cert;
  o.key = certs.client_key;
  o.cacert = certs.ca;
  // Shorter than the 10 s defaults, so a client that gets no answer gives up after at most 4 s in
  // its constructor (2 s to connect, 2 s for the handshake).
  o.connect_timeout = o.handshake_timeout = o.write_timeout = 2s;
  return o;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An event as sent, and what the JSON line must say of it.
struct Decoded {
  const char* name;
  TrellumEvent::Fields fields;
  // Every row sets `fields.hostname`, because an event without one takes the local host name and
  // the expected text would then depend on the machine.
  std::string hostname;
  std::string object;
  std::string data;
  // Code points left after the constructor's cut, not bytes in the packet, so it can exceed the
  // length of the text that arrives.
  std::uint64_t datalen;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in its
// messages; without it, it would dump the raw bytes of the struct.
void PrintTo(const Decoded& row, std::ostream* os) { *os << row.name; }

class DecodeTest : public ::testing::TestWithParam<Decoded> {};

TEST_P(DecodeTest, PrintsOneJsonLinePerEvent) {
  const Decoded& c = GetParam();
  TrellumListener listener;
  TrellumClient client(client_options("127.0.0.1", listener.port()));
  // Kept in a variable because the timestamp is taken once, at construction; the comparison below
  // then holds even if the clock moves on to the next second meanwhile.
  const TrellumEvent event(c.fields);
  client.send_event(event);

  const auto line = listener.process().read_line(WAIT);
  ASSERT_TRUE(line);
  // ordered_json keeps the keys as they stand in the line; plain nlohmann::json would sort them by
  // name and the check of their order below would fail.
  const auto j = nlohmann::ordered_json::parse(*line);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"conn", "peer", "flags", "rc",
                                            "timestamp", "datalen", "hostname",
                                            "object", "data"}));
  // Each case starts its own listener, so the client's connection is the first one it numbers.
  EXPECT_EQ(j["conn"], 1);
  // rfind() with position 0 tests for a prefix. Only the address is compared, since the system
  // picks the client's port.
  EXPECT_EQ(j["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  // The LargestNumbers row needs the field read as unsigned: 0xFFFFFFFF must come out as
  // 4294967295, where a signed 32-bit reading would give -1.
  EXPECT_EQ(j["flags"], static_cast<std::uint64_t>(event.flags()));
  EXPECT_EQ(j["rc"], static_cast<std::uint64_t>(event.rc()));
  EXPECT_EQ(j["timestamp"], event.timestamp());
  EXPECT_EQ(j["datalen"], c.datalen);
  EXPECT_EQ(j["hostname"], c.hostname);
  EXPECT_EQ(j["object"], c.object);
  EXPECT_EQ(j["data"], c.data);
}

const std::string A64(64, 'a');
// One code point each, but two bytes here and three in EURO, so cutting by code points and cutting
// by bytes give different results in the rows below.
const std::string E_ACUTE = "\xC3\xA9";
const std::string EURO = "\xE2\x82\xAC";
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The data field holds 256 bytes. 200 two-byte characters pass the 256 code point cut, so datalen
// is 200, but their 400 bytes are cut to 256, which is 128 characters. 255 letters and a euro sign
// are 256 code points in 258 bytes; only the sign's first byte fits, and the listener prints one
// U+FFFD for it. "ab\0cd" counts 5 code points, yet its text ends at the zero byte. The explicit
// length 5 keeps std::string from stopping there too.
INSTANTIATE_TEST_SUITE_P(
    Events, DecodeTest,
    ::testing::Values(
        Decoded{"Plain",
                {.flags = 1,
                 .rc = 2,
                 .hostname = "websites",
                 .object = "AVERAGE_RESPONSE",
                 .data = "abc"},
                "websites",
                "AVERAGE_RESPONSE",
                "abc",
                3},
        Decoded{"LargestNumbers",
                {.flags = 0xFFFFFFFFLL, .rc = 0xFFFFFFFFLL, .hostname = "h"},
                "h",
                "",
                "",
                0},
        Decoded{"FullFieldsWithoutZeroByte",
                {.hostname = A64, .object = A64, .data = std::string(300, 'd')},
                A64,
                A64,
                std::string(256, 'd'),
                256},
        Decoded{"TwoByteCharactersCutByBytes",
                {.hostname = "h", .data = repeat(E_ACUTE, 200)},
                "h",
                "",
                repeat(E_ACUTE, 128),
                200},
        Decoded{"SplitCharacterReplaced",
                {.hostname = "h", .data = std::string(255, 'a') + EURO},
                "h",
                "",
                std::string(255, 'a') + REPLACEMENT,
                256},
        Decoded{"TextEndsAtFirstZeroByte",
                {.hostname = "h", .data = std::string("ab\0cd", 5)},
                "h",
                "",
                "ab",
                5}),
    [](const ::testing::TestParamInfo<Decoded>& row) {
      return std::string(row.param.name);
    });

TEST(TrellumListenTest, ServesManyClientsAtOnce) {
  TrellumListener listener;
  constexpr int CLIENTS = 8, EACH = 5;
  std::vector<std::unique_ptr<TrellumClient>> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    // Held by pointer because a client can be neither copied nor moved, which a vector of clients
    // would need when it grows.
    clients.push_back(std::make_unique<TrellumClient>(
        client_options("127.0.0.1", listener.port())));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Interleaved, with every connection open the whole time.
  for (int n = 0; n < EACH; ++n) {
    for (int c = 0; c < CLIENTS; ++c) {
      // `object` tells which client sent the event and `rc` its place in that client's sequence,
      // so both can be checked from the output alone.
      clients[c]->send_event(
          TrellumEvent({.rc = n, .object = "client-" + std::to_string(c)}));
    }
  }
  const auto events = listener.events_until(CLIENTS * EACH, WAIT);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(CLIENTS * EACH));
  std::map<std::string, std::vector<int>> per_object;
  std::set<int> conns;
  for (const auto& e : events) {
    per_object[e["object"]].push_back(e["rc"]);
    conns.insert(e["conn"].get<int>());
  }
  // One connection number per client: a client that had to reconnect midway would add a ninth.
  EXPECT_EQ(conns.size(), static_cast<std::size_t>(CLIENTS));
  // Order is checked within one client only, as nothing fixes how lines from different connections
  // interleave. The literal list stands for EACH = 5 and must change with it.
  for (const auto& [object, rcs] : per_object) {
    EXPECT_EQ(rcs, (std::vector<int>{0, 1, 2, 3, 4})) << object;
  }
}

// Clients the listener must turn away, each with what it presents.
struct Stranger {
  const char* name;
  std::string cert;
  std::string key;
};

void PrintTo(const Stranger& row, std::ostream* os) { *os << row.name; }

class StrangerTest : public ::testing::TestWithParam<Stranger> {};

TEST_P(StrangerTest, ClientWithoutTrustedCertificateIsRejected) {
  TrellumListener listener;
  // Serialized by hand for RawTlsClient, which sends plain bytes. TrellumClient can't play this
  // part, since it throws on an empty certificate, as in the NoCertificate row.
  const Packet packet = TrellumEvent({.data = "intruder"}).serialize();
  try {
    // With TLS 1.3 the client may finish its side before the server
    // rejects it; the packet must go nowhere either way.
    RawTlsClient client(listener.port(), GetParam().cert, GetParam().key,
                        test_certs().ca);
    client.write(packet.data(), static_cast<int>(packet.size()));
  } catch (const std::runtime_error&) {
  }
  // The order matters: this line shows that the listener has dealt with the connection, and once
  // the tool has stopped no event can follow, so a look without waiting is enough.
  EXPECT_TRUE(listener.wait_for_err_line("TLS handshake failed", WAIT));
  EXPECT_EQ(listener.stop(), 0);
  EXPECT_FALSE(listener.next_event(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, StrangerTest,
    ::testing::Values(Stranger{"NoCertificate", "", ""},
                      Stranger{"UntrustedCa",
                               test_certs().untrusted_server_cert,
                               test_certs().untrusted_server_key}),
    [](const ::testing::TestParamInfo<Stranger>& row) {
      return std::string(row.param.name);
    });

TEST(TrellumListenTest, ReportsUnfinishedPacketAtClose) {
  TrellumListener listener;
  const Packet packet = TrellumEvent({.data = "whole"}).serialize();
  {
    RawTlsClient client(listener.port(), test_certs().client_cert,
                        test_certs().client_key, test_certs().ca);
    // One whole packet and 100 bytes of a second, 508 in all. Leaving the block destroys the
    // client, and the listener reports the remainder once the connection has ended.
    ASSERT_TRUE(client.write(packet.data(), static_cast<int>(packet.size())));
    ASSERT_TRUE(client.write(packet.data(), 100));
  }
  const auto event = listener.next_event(WAIT);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["data"], "whole");
  const auto line = listener.wait_for_err_line("unfinished", WAIT);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("closed after 1 events, 100 bytes"), std::string::npos)
      << *line;
  EXPECT_FALSE(listener.next_event(0ms));
}

TEST(TrellumListenTest, CountEndsToolAfterThatManyEvents) {
  TrellumListener::Options lo;
  lo.count = 3;
  TrellumListener listener(lo);
  {
    TrellumClient client(client_options("127.0.0.1", listener.port()));
    testing::internal::CaptureStderr();  // later events may find it gone
    for (int n = 0; n < 5; ++n) client.send_event(TrellumEvent({.rc = n}));
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(listener.process().wait(WAIT), 0);
  // Asks for all five events sent, so that a fourth printed past the limit would show up in the
  // size check.
  const auto events = listener.events_until(5, WAIT);
  ASSERT_EQ(events.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(events[n]["rc"], n);
}

// A hanging event daemon: the events up to the limit are printed, the
// connection is closed, and a new client's handshake runs into its bound;
// the tool still ends on a signal.
TEST(TrellumListenTest, StallAfterLeavesNewConnectionsUnanswered) {
  TrellumListener::Options lo;
  lo.stall_after = 3;
  TrellumListener listener(lo);
  {
    TrellumClient client(client_options("127.0.0.1", listener.port()));
    for (int n = 0; n < 3; ++n) client.send_event(TrellumEvent({.rc = n}));
    // The late client below must not be made before the stall has begun, or the listener might
    // still answer it.
    ASSERT_TRUE(listener.wait_for_err_line("stalled after 3 events", WAIT));
  }
  // A fourth event is not expected, so the bound is short: it is time this test may have to spend
  // in full.
  const auto events = listener.events_until(4, 200ms);
  ASSERT_EQ(events.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(events[n]["rc"], n);

  TrellumClient::Options o = client_options("127.0.0.1", listener.port());
  // This bound is meant to run out, so its length adds directly to the test's time.
  o.handshake_timeout = 300ms;
  testing::internal::CaptureStderr();
  TrellumClient late(o);
  testing::internal::GetCapturedStderr();
  // Only a completed handshake makes a client connected, so this holds even when the TCP connect
  // itself went through.
  EXPECT_FALSE(late.connected());
  listener.process().signal(SIGTERM);
  EXPECT_EQ(listener.process().wait(WAIT), 0);
}

TEST(TrellumListenTest, TermSignalEndsToolCleanly) {
  TrellumListener listener;
  TrellumClient client(client_options("127.0.0.1", listener.port()));
  ASSERT_TRUE(client.connected());  // a connection open at the signal
  listener.process().signal(SIGTERM);
  EXPECT_EQ(listener.process().wait(WAIT), 0);
  EXPECT_NE(listener.err().find("stopping on"), std::string::npos);
}

// Command lines the tool must refuse, and the status it refuses with.
struct BadStart {
  const char* name;
  std::vector<std::string> args;  // after the program name
  // In the rows below, 2 is for a command line that is wrong in itself, 1 for a well-formed one
  // whose address, certificate or key can't be used.
  int status;
  std::string says;
};

void PrintTo(const BadStart& row, std::ostream* os) { *os << row.name; }

class BadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, RefusesToStart) {
  const auto& certs = test_certs();
  // "{busy}" stands for an address a running listener holds.
  TrellumListener busy;
  std::vector<std::string> argv = {TRELLUM_LISTEN_PATH};
  // Taken by value, as the row's parameters are const. Placeholders are filled in here because the
  // busy listener's address exists only while the test runs.
  for (std::string a : GetParam().args) {
    if (a == "{busy}") a = busy.endpoint();
    if (a == "{cert}") a = certs.server_cert;
    if (a == "{key}") a = certs.server_key;
    if (a == "{ca}") a = certs.ca;
    argv.push_back(a);
  }
  const auto r = corvane_test::run_process(argv);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find('{'), std::string::npos);  // no event lines
}

// Each row has a single fault. Apart from the rows about the address itself, they listen on port
// 0, where the system picks a free port, so none can fail because a port is taken.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadStartTest,
    ::testing::Values(
        BadStart{"AddressInUse",
                 {"--listen", "{busy}", "--cert", "{cert}", "--key", "{key}",
                  "--cacert", "{ca}"},
                 1,
                 "cannot listen on"},
        BadStart{"MissingCertificateFile",
                 {"--listen", "127.0.0.1:0", "--cert", "/nonexistent.pem",
                  "--key", "{key}", "--cacert", "{ca}"},
                 1,
                 "/nonexistent.pem"},
        BadStart{"KeyOfAnotherCertificate",
                 {"--listen", "127.0.0.1:0", "--cert", "{cert}", "--key",
                  test_certs().client_key, "--cacert", "{ca}"},
                 1,
                 "key"},
        BadStart{
            "NoCaFile",
            {"--listen", "127.0.0.1:0", "--cert", "{cert}", "--key", "{key}"},
            2,
            "--cacert"},
        BadStart{"NotAnAddress",
                 {"--listen", "localhost:5011", "--cert", "{cert}", "--key",
                  "{key}", "--cacert", "{ca}"},
                 2,
                 "--listen"},
        BadStart{"PortTooLarge",
                 {"--listen", "127.0.0.1:70000", "--cert", "{cert}", "--key",
                  "{key}", "--cacert", "{ca}"},
                 2,
                 "bad port"},
        BadStart{"ZeroCount",
                 {"--listen", "127.0.0.1:0", "--cert", "{cert}", "--key",
                  "{key}", "--cacert", "{ca}", "--count", "0"},
                 2,
                 "--count"},
        BadStart{
            "CountAndStall",
            {"--listen", "127.0.0.1:0", "--cert", "{cert}", "--key", "{key}",
             "--cacert", "{ca}", "--count", "2", "--stall-after", "2"},
            2,
            "excludes"}),
    [](const ::testing::TestParamInfo<BadStart>& row) {
      return std::string(row.param.name);
    });

// The fixture that daemon tests use for the event daemon's fixed port.
TEST(TrellumListenerFixtureTest, DedicatedAddressesOnFixedPortDoNotCollide) {
  auto first = TrellumListener::on_dedicated_address(5011);
  auto second = TrellumListener::on_dedicated_address(5011);
  EXPECT_EQ(first->port(), 5011);
  EXPECT_EQ(second->port(), 5011);
  EXPECT_NE(first->address(), second->address());
  // Raw pointers, because a braced list copies its elements and the owning pointers `first` and
  // `second` can't be copied.
  for (auto* listener : {first.get(), second.get()}) {
    SCOPED_TRACE(listener->endpoint());
    TrellumClient client(client_options(listener->address(), 5011));
    EXPECT_TRUE(client.connected());
    // The event carries the address it was sent to, so one that reached the other listener would
    // be noticed.
    client.send_event(TrellumEvent({.object = listener->address()}));
    const auto event = listener->next_event(WAIT);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["object"], listener->address());
  }
}

}  // namespace
}  // namespace trellum
