// What the daemon counts about itself for --metrics: one process-wide set
// of series, made before any thread starts, updated by the units that do
// the work, and rendered for a scrape by render().
//
// Every label value comes from a fixed set: check kinds, outcomes (the
// grades and the failure kinds of the README's table, else "other"),
// phases, Redis operations and results, event flags and sources. No URL
// ever becomes a label value: it would make one series per URL and show
// credentials written into URLs.
//
// Thread safety: any thread may update any series at any time (relaxed
// atomics, no lock); render() only reads.
#ifndef CORVANED_DAEMON_METRICS_H_
#define CORVANED_DAEMON_METRICS_H_

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "corvaned/metrics.h"

namespace corvaned {

inline constexpr std::array<std::string_view, 2> CHECK_KINDS = {"page", "soap"};

// The outcome label of a reported check: "ok" and "crit" for graded
// answers (a SOAP call that answered "Success" or "Value Error" included),
// then the failure kinds of the README's table and the SOAP "Exception",
// then "other".
inline constexpr std::array<std::string_view, 40> CHECK_OUTCOMES = {
    "ok",
    "crit",
    "ConnectionError",
    "NameResolutionError",
    "ProxyNameResolutionError",
    "ProxyError",
    "ConnectTimeout",
    "ReadTimeout",
    "SSLError",
    "SSLCertVerificationError",
    "SSLCipherError",
    "SSLTrustStoreError",
    "SSLClientCertError",
    "SSLShutdownError",
    "InvalidURL",
    "UnsupportedProtocol",
    "InvalidResponse",
    "EmptyResponse",
    "IncompleteResponse",
    "ContentDecodingError",
    "ResponseTooLarge",
    "SendError",
    "ReceiveError",
    "HTTP2Error",
    "OutOfMemory",
    "ClientInitError",
    "ClientError",
    "UnsupportedFeature",
    "Aborted",
    "CurlError",
    "Too_many_redirects",
    "MissingLocation",
    "InvalidLocation",
    "InvalidPattern",
    "NonTextPattern",
    "InvalidTests",
    "PatternMatchError",
    "InternalError",
    "Exception",
    "other",
};

// The outcome label for a reported check whose rc text is `rc`:
// `answered` when rc is an HTTP status or a SOAP call's answer that was
// graded (`severity` 0 is ok, else crit); otherwise the failure word's kind,
// its message part cut off ("InvalidLocation_cannot_resolve_..." gives
// "InvalidLocation", "CurlError77" gives "CurlError"), or "other".
std::string_view check_outcome(std::string_view rc, bool answered,
                               int severity);

// The phases of a page check's last GET, as libcurl times them.
inline constexpr std::array<std::string_view, 5> CHECK_PHASES = {
    "name_lookup", "connect", "tls_handshake", "first_byte", "total"};

struct DaemonMetrics {
  // Checks reported, by kind and outcome.
  std::array<std::array<metrics::Counter, CHECK_OUTCOMES.size()>,
             CHECK_KINDS.size()>
      checks;
  metrics::Counter retries;         // resubmissions
  metrics::Counter final_failures;  // a run of failures that ended reported
  std::array<metrics::Histogram, CHECK_KINDS.size()> check_duration;
  std::array<metrics::Histogram, CHECK_PHASES.size()> page_phase;
  metrics::Counter iterations;  // iterations started
  // When the last iteration started, in seconds on the main loop's clock;
  // NaN before the first. For /healthz, not exposed.
  metrics::Gauge last_iteration_start{std::numeric_limits<double>::quiet_NaN()};

  void count_check(std::size_t kind, std::string_view outcome);
};

// The one set of the process.
DaemonMetrics& daemon_metrics();

// The exposition of `m` (Prometheus text format 0.0.4).
std::string render(const DaemonMetrics& m);

}  // namespace corvaned

#endif  // CORVANED_DAEMON_METRICS_H_
