#include "corvaned/site_decision.h"

#include "corvaned/event_texts.h"
#include "corvaned/result_rules.h"

namespace corvaned {
namespace {

constexpr const char* CONTENT_FAILURE = " (content failure)";

bool is_state_change(const Baseline& baseline, const std::string& rc) {
  // While a change is owed the event daemon's view is what counts: a URL
  // back where it last saw it has not changed for it, whatever the record
  // says, and telling it again would be a duplicate.
  if (baseline.change_owed) {
    return !baseline.announced_rc || *baseline.announced_rc != rc;
  }
  switch (baseline.kind) {
    case Baseline::Kind::kFirstSeen:
      return false;
    case Baseline::Kind::kText:
      return baseline.rc != rc;
    case Baseline::Kind::kDiffersAlways:
      return true;
  }
  return true;
}

// A change whose event is dropped stays owed, and the event daemon's view
// is the one from before the first change it missed.
OwedChange owed_after_drop(const Baseline& baseline) {
  if (baseline.change_owed) {
    return {true, baseline.announced_rc};
  }
  return {true, baseline.kind == Baseline::Kind::kText
                    ? std::optional<std::string>(baseline.rc)
                    : std::nullopt};
}

}  // namespace

Baseline Baseline::from_stored(const StoredRc& stored) {
  if (stored.kind == StoredRc::Kind::kText) {
    return Baseline{Kind::kText, stored.rc};
  }
  return Baseline{Kind::kDiffersAlways, {}};
}

SiteDecision decide_site(const CheckResult& result, const Baseline& baseline,
                         const std::string& hostname) {
  SiteDecision d;
  const std::string rc = rc_text(result);

  const Elapsed elapsed = elapsed_of(result.start, result.end);
  d.record = LastCheckRecord{result.url,
                             format_starttime(result.start),
                             format_elapsed(elapsed),
                             rc,
                             "",
                             result.opt ? result.opt->positive : "",
                             result.opt ? result.opt->negative : "",
                             std::nullopt};

  const ExpectedCodes expected = expected_codes(result);
  if (expected.from_entry) d.record.expectedrc = expected.codes.front();
  const bool content_failure = has_content_failure(result);
  if (content_failure) d.record.message = CONTENT_FAILURE;
  d.severity = site_severity(rc, expected, content_failure);

  const SiteTexts texts{result.url, rc, d.record.message, load_seconds(elapsed),
                        d.severity};
  d.state_change = is_state_change(baseline, rc);
  if (d.state_change) {
    d.events.push_back(site_state_change_event(hostname, texts));
    d.owed_if_dropped = owed_after_drop(baseline);
  }
  // Otherwise nothing is owed after this result: an owed change whose URL
  // is back where the event daemon last saw it is no change at all.
  if (result.status != FLAG_SKIP_PERF_EVENT) {
    d.events.push_back(site_perf_event(hostname, texts));
  }
  return d;
}

}  // namespace corvaned
