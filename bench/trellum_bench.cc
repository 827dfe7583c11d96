// The event client's costs: building a packet, and events per second over
// one open TLS connection, each beside its ceiling measured in the same run
// (plain OpenSSL writes of a ready 408-byte packet over the same kind of
// connection to the same receiver).
//
// Receivers: trellum-listen (a separate process that decodes every packet
// and prints it, to /dev/null here), and an in-process sink that only
// decrypts and counts, which leaves the sender as the bottleneck.
//
// Environment: TRELLUM_BENCH_CERTS names a directory made by
// scripts/make-test-certs (made in a temporary directory when unset);
// CORVANE_BENCH_SHORT=1 sends few events, as a smoke run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "trellum/client.h"
#include "trellum/event.h"
#include "trellum/test_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

bool short_run() {
  const char* s = std::getenv("CORVANE_BENCH_SHORT");
  return s != nullptr && std::string(s) == "1";
}

long events_per_run() { return short_run() ? 2000 : 200000; }

struct Certs {
  std::string dir;
  std::string file(const char* name) const { return dir + "/" + name; }
};

const Certs& certs() {
  static const Certs c = [] {
    if (const char* dir = std::getenv("TRELLUM_BENCH_CERTS")) {
      return Certs{dir};
    }
    char pattern[] = "/tmp/trellum-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string cmd = std::string("'") + CORVANE_SOURCE_DIR +
                            "/scripts/make-test-certs' '" + pattern +
                            "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      throw std::runtime_error("make-test-certs failed");
    }
    return Certs{pattern};
  }();
  return c;
}

// trellum-listen on 127.0.0.1 at a free port, ending by itself after
// `count` events; its event lines go to /dev/null.
class Listener {
 public:
  explicit Listener(long count) {
    int err_pipe[2];
    if (pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err_pipe[1], 2);
      const std::string n = std::to_string(count);
      const std::string cert = certs().file("server.pem");
      const std::string key = certs().file("server.key");
      const std::string ca = certs().file("ca.pem");
      execl(TRELLUM_LISTEN_PATH, TRELLUM_LISTEN_PATH, "--listen", "127.0.0.1:0",
            "--cert", cert.c_str(), "--key", key.c_str(), "--cacert",
            ca.c_str(), "--count", n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(err_pipe[1]);
    err_ = err_pipe[0];
    // The ready line carries the port.
    std::string text;
    const std::string ready = "listening on 127.0.0.1:";
    while (text.find('\n', text.find(ready)) == std::string::npos) {
      char buf[256];
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) throw std::runtime_error("no ready line");
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("trellum-listen failed: " + text);
      text.append(buf, static_cast<size_t>(n));
    }
    port_ = std::stoi(text.substr(text.find(ready) + ready.size()));
  }

  ~Listener() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  int port() const { return port_; }

  // Waits for the tool to end after its last event, draining its standard
  // error so that it can never block on it.
  void wait_for_exit() {
    char buf[4096];
    while (read(err_, buf, sizeof buf) > 0) {
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int port_ = 0;
};

trellum::TrellumClient::Options client_options(int port) {
  trellum::TrellumClient::Options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.cert = certs().file("client.pem");
  o.key = certs().file("client.key");
  o.cacert = certs().file("ca.pem");
  return o;
}

// A perf event as the daemon sends one: every field well filled.
trellum::TrellumEvent typical_event() {
  return trellum::TrellumEvent(
      {.flags = 0,
       .rc = 0,
       .hostname = "websites",
       .object = "https://www.example.com/some/page",
       .data = "OK - load time 0.123456s|gauge=0.123456;5.000000;10.000000;"
               "0.000000;30.000000"});
}

void BM_Serialize(benchmark::State& state) {
  const trellum::TrellumEvent event = typical_event();
  for (auto _ : state) {
    benchmark::DoNotOptimize(event.serialize());
  }
}
BENCHMARK(BM_Serialize);

void BM_ConstructAndSerialize(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(typical_event().serialize());
  }
}
BENCHMARK(BM_ConstructAndSerialize);

// One run: connect, then time `n` events until the receiver has them all.
template <typename Connect, typename Send, typename WaitAll>
void time_events(benchmark::State& state, Connect connect, Send send,
                 WaitAll wait_all) {
  const long n = events_per_run();
  for (auto _ : state) {
    auto session = connect(n);
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) send(*session);
    wait_all(*session);
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["events"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * n);
}

struct ListenerSession {
  Listener listener;
  trellum::TrellumClient client;
  trellum::TrellumEvent event = typical_event();
  explicit ListenerSession(long n)
      : listener(n), client(client_options(listener.port())) {}
};

struct RawListenerSession {
  Listener listener;
  trellum::RawTlsClient client;
  trellum::Packet packet = typical_event().serialize();
  explicit RawListenerSession(long n)
      : listener(n),
        client(listener.port(), certs().file("client.pem"),
               certs().file("client.key"), certs().file("ca.pem")) {}
};

trellum::TlsPeer::Options sink_options() {
  return {.cert = certs().file("server.pem"),
          .key = certs().file("server.key"),
          .cacert = certs().file("ca.pem"),
          .keep_packets = false};
}

bool sink_has(trellum::TlsPeer& sink, long n) {
  return sink.wait_until(
      [n](const trellum::TlsPeer::Snapshot& s) {
        return s.packet_count >= static_cast<std::uint64_t>(n);
      },
      std::chrono::minutes(2));
}

struct SinkSession {
  trellum::TlsPeer sink{sink_options()};
  trellum::TrellumClient client{client_options(sink.port())};
  trellum::TrellumEvent event = typical_event();
};

struct RawSinkSession {
  trellum::TlsPeer sink{sink_options()};
  trellum::RawTlsClient client{sink.port(), certs().file("client.pem"),
                               certs().file("client.key"),
                               certs().file("ca.pem")};
  trellum::Packet packet = typical_event().serialize();
};

void BM_ClientToListener(benchmark::State& state) {
  time_events(
      state, [](long n) { return std::make_unique<ListenerSession>(n); },
      [](ListenerSession& s) { s.client.send_event(s.event); },
      [](ListenerSession& s) { s.listener.wait_for_exit(); });
}

void BM_RawWritesToListener(benchmark::State& state) {
  time_events(
      state, [](long n) { return std::make_unique<RawListenerSession>(n); },
      [](RawListenerSession& s) {
        if (!s.client.write(s.packet.data(),
                            static_cast<int>(s.packet.size()))) {
          throw std::runtime_error("raw write failed");
        }
      },
      [](RawListenerSession& s) { s.listener.wait_for_exit(); });
}

void BM_ClientToSink(benchmark::State& state) {
  const long n = events_per_run();
  time_events(
      state, [](long) { return std::make_unique<SinkSession>(); },
      [](SinkSession& s) { s.client.send_event(s.event); },
      [n](SinkSession& s) { sink_has(s.sink, n); });
}

void BM_RawWritesToSink(benchmark::State& state) {
  const long n = events_per_run();
  time_events(
      state, [](long) { return std::make_unique<RawSinkSession>(); },
      [](RawSinkSession& s) {
        if (!s.client.write(s.packet.data(),
                            static_cast<int>(s.packet.size()))) {
          throw std::runtime_error("raw write failed");
        }
      },
      [n](RawSinkSession& s) { sink_has(s.sink, n); });
}

// Library and ceiling alternate, so that a change in the machine's load
// falls on both.
void throughput_args(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ClientToListener)->Apply(throughput_args);
BENCHMARK(BM_RawWritesToListener)->Apply(throughput_args);
BENCHMARK(BM_ClientToSink)->Apply(throughput_args);
BENCHMARK(BM_RawWritesToSink)->Apply(throughput_args);

}  // namespace

BENCHMARK_MAIN();
