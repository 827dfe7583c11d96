// The daemon's settings and its command line.
//
// Thread safety: every field is written by the main thread before any other
// thread starts. Afterwards only the main loop changes site_hostname,
// avg_resp_warn and avg_resp_crit (from the check-list file); site_hostname
// is read by the result stage meanwhile and is therefore a PublishedText.
#ifndef CORVANED_SETTINGS_H_
#define CORVANED_SETTINGS_H_

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvaned/listen_address.h"
#include "corvaned/shard.h"

namespace corvaned {

// A text that one thread replaces while others read it: a reader always gets
// the whole old text or the whole new one.
class PublishedText {
 public:
  explicit PublishedText(std::string initial = {})
      : value_(std::make_shared<const std::string>(std::move(initial))) {}
  PublishedText(const PublishedText& other) : value_(other.snapshot()) {}
  PublishedText& operator=(const PublishedText& other) {
    auto v = other.snapshot();
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
    return *this;
  }

  std::string get() const { return *snapshot(); }
  void set(std::string text) {
    auto v = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(v);
  }

 private:
  std::shared_ptr<const std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> value_;  // guarded by mu_
};

// Where the event connections find their client certificate and key: in the
// working directory, as the event daemon's operators hand them out.
inline constexpr const char* TRELLUM_CERT_FILE = "trellum.cert";
inline constexpr const char* TRELLUM_KEY_FILE = "trellum.key";

// The home domain unless --home-domain gives another: the build's value
// (CMake cache variable CORVANED_HOME_DOMAIN).
extern const char* const DEFAULT_HOME_DOMAIN;

struct Settings {
  // Check-list file, read at every iteration. Mandatory ("--infile").
  std::string infile;
  // Host of the Redis server (port 6379). Mandatory ("--redis").
  std::string redis_host;
  // Host of the event daemon (port 5011). Mandatory ("--trellumhost").
  std::string trellum_hostname;
  // First component of every Redis key.
  std::string key_prefix = "corvane";
  // Seconds; bounds each network wait of a check and each Redis command.
  // At most MAX_TIMEOUT.
  long timeout = 30;
  // Number of check workers; 0 or less starts none. At most MAX_THREADS.
  long num_threads = 1;
  // Seconds per iteration; never below MIN_DELAY nor above MAX_DELAY.
  long delay = 300;
  // Host name carried by every event; the check-list key "hostname"
  // replaces it.
  PublishedText site_hostname{"websites"};
  // Object name of the global events.
  std::string global_resp_object = "AVERAGE_RESPONSE";
  // Seconds; thresholds of the global average, set only by the check-list
  // keys "responsetime_warn" and "responsetime_crit". Main thread only.
  double avg_resp_warn = 0.9;
  double avg_resp_crit = 1.1;
  // CA file that holds the only trust anchors for the event daemon; without
  // it the platform's default trust store is used.
  std::optional<std::string> cacert;
  // --shard K/N: the check-list entries this daemon of a fleet checks;
  // default 0/1, all of them.
  Shard shard;
  // --metrics ADDR:PORT: where the metrics endpoint listens; none when not
  // given.
  std::optional<ListenAddress> metrics;
  // Absolute redirect targets that contain this text are followed by the
  // page checks; others are reported as the site's answer. Never empty.
  std::string home_domain = DEFAULT_HOME_DOMAIN;
  // --proxy URL: the http or https proxy that page checks and the SOAP
  // client's requests go through; none: they go direct. The proxy
  // variables of the environment (http_proxy, https_proxy, all_proxy,
  // no_proxy) are never read. May hold a password: log it only through
  // mask_password() of url.h.
  std::optional<std::string> proxy;
  // --no-proxy LIST: libcurl's comma-separated host names (and domains)
  // reached direct although a proxy is set; only given with `proxy`.
  std::string no_proxy;
  // Client certificate and key of the event connections.
  std::string trellum_cert = TRELLUM_CERT_FILE;
  std::string trellum_key = TRELLUM_KEY_FILE;
};

inline constexpr long MIN_DELAY = 5;

// The largest --timeout and --delay, in seconds: a year. A larger value
// given on the command line becomes this one. Time-outs are converted to
// milliseconds and nanoseconds on their way to the clocks, where the
// largest whole number would overflow; a year is far from that, and far
// beyond any wait that an operator means.
inline constexpr long MAX_TIMEOUT = 365L * 24 * 3600;
inline constexpr long MAX_DELAY = 365L * 24 * 3600;

// The most --threads accepted; a larger value ends the daemon with status 1.
// Each worker reserves WORKER_STACK_SIZE of address space (worker.h): this
// many take about 50 GiB, more than a machine that runs one daemon starts.
inline constexpr long MAX_THREADS = 100000;

// Why the command line ends the process: the exit status and the message,
// which goes to standard output when `on_stdout` is set (help, missing
// mandatory options) and to the error stream otherwise.
struct CommandLineExit : std::runtime_error {
  CommandLineExit(int status_, const std::string& message, bool on_stdout_)
      : std::runtime_error(message), status(status_), on_stdout(on_stdout_) {}
  int status;
  bool on_stdout;
};

// Reads the command line (argv[0] is the program name). Returns the
// settings, or throws CommandLineExit: status 0 for the help listing and for
// --version ("corvaned <version>"), 1 for a
// value that is not a whole number, a --threads above MAX_THREADS, a
// --proxy that is not an http or https proxy URL, a --no-proxy without
// --proxy or an unusable command line, 2 for the first missing mandatory
// option.
// --timeout and --delay above their maximum become it. --outfile is
// accepted and ignored.
Settings parse_command_line(const std::vector<std::string>& args);

// A whole number: decimal digits with an optional sign and surrounding
// blanks, nothing else. Throws std::invalid_argument otherwise, and
// std::out_of_range when it does not fit a long.
long parse_whole_number(std::string_view text);

}  // namespace corvaned

#endif  // CORVANED_SETTINGS_H_
