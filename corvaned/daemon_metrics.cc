#include "corvaned/daemon_metrics.h"

#include <algorithm>
#include <cctype>

namespace corvaned {
namespace {

std::size_t outcome_index(std::string_view outcome) {
  const auto it =
      std::find(CHECK_OUTCOMES.begin(), CHECK_OUTCOMES.end(), outcome);
  return it == CHECK_OUTCOMES.end()
             ? CHECK_OUTCOMES.size() - 1  // "other"
             : static_cast<std::size_t>(it - CHECK_OUTCOMES.begin());
}

}  // namespace

std::string_view check_outcome(std::string_view rc, bool answered,
                               int severity) {
  if (answered) return severity == 0 ? "ok" : "crit";
  // Whole words first: one of them holds "_" of its own.
  if (const std::size_t i = outcome_index(rc); i + 1 < CHECK_OUTCOMES.size()) {
    return CHECK_OUTCOMES[i];
  }
  std::string_view kind = rc.substr(0, rc.find('_'));
  if (kind.starts_with("CurlError")) kind = "CurlError";
  return CHECK_OUTCOMES[outcome_index(kind)];
}

void DaemonMetrics::count_check(std::size_t kind, std::string_view outcome) {
  checks[kind][outcome_index(outcome)].add();
}

DaemonMetrics& daemon_metrics() {
  static DaemonMetrics m;
  return m;
}

std::string render(const DaemonMetrics& m) {
  metrics::Exposition e;
  e.family("corvaned_checks_total", "counter",
           "Checks reported, by kind and outcome (ok, crit, or the failure "
           "kind).");
  for (std::size_t k = 0; k < CHECK_KINDS.size(); ++k) {
    for (std::size_t o = 0; o < CHECK_OUTCOMES.size(); ++o) {
      e.sample("corvaned_checks_total",
               {{"kind", CHECK_KINDS[k]}, {"outcome", CHECK_OUTCOMES[o]}},
               m.checks[k][o].value());
    }
  }
  e.family("corvaned_check_retries_total", "counter",
           "Checks put back on the work queue after giving no answer.");
  e.sample("corvaned_check_retries_total", {}, m.retries.value());
  e.family("corvaned_check_final_failures_total", "counter",
           "Runs of failed attempts that ended reported as a failure.");
  e.sample("corvaned_check_final_failures_total", {}, m.final_failures.value());
  e.family("corvaned_check_duration_seconds", "histogram",
           "Time a check took, redirects and SOAP calls included.");
  for (std::size_t k = 0; k < CHECK_KINDS.size(); ++k) {
    e.histogram("corvaned_check_duration_seconds", {{"kind", CHECK_KINDS[k]}},
                m.check_duration[k]);
  }
  e.family("corvaned_iterations_total", "counter",
           "Iterations started: check-list read and checks queued.");
  e.sample("corvaned_iterations_total", {}, m.iterations.value());
  e.family("corvaned_page_phase_seconds", "histogram",
           "Phases of a page check's last GET, from its start, as libcurl "
           "times them.");
  for (std::size_t p = 0; p < CHECK_PHASES.size(); ++p) {
    e.histogram("corvaned_page_phase_seconds", {{"phase", CHECK_PHASES[p]}},
                m.page_phase[p]);
  }
  return e.text();
}

}  // namespace corvaned
