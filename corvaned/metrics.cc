/*
 * Turns concurrent observations into the text a Prometheus scrape reads. An observation raises one
 * bucket, and the running totals the format wants are added up when a snapshot is taken. The
 * writer appends to one string, so a caller begins a family first and then adds its samples. A
 * histogram is written through the same sample methods as plain values.
 */
#include "corvaned/metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvaned::metrics {

void Histogram::observe(double seconds) {
  if (!(seconds > 0.0)) seconds = 0.0;  // NaN too
  // Finds the first bound not below the value, so a bound belongs to its own bucket: 0.0025 goes
  // to index 1, 0.003 to index 2, and 61 passes every bound and lands at index 15, the +Inf slot.
  const auto bound = std::lower_bound(DURATION_BUCKETS.begin(),
                                      DURATION_BUCKETS.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - DURATION_BUCKETS.begin())]
      .fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(seconds, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // Taken from the buckets rather than a counter of its own, so the count equals the +Inf bucket
  // even while other threads observe.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double converts to long long exactly, so 60.0 gives "60"; the limit also
  // keeps the cast in range.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);  // shortest round-trip form
}

void Exposition::family(std::string_view name, std::string_view type,
                        std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help),
                       name, type);
}

void Exposition::series(std::string_view name, const Labels& labels) {
  text_ += name;
  if (labels.empty()) return;
  text_ += '{';
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += fmt::format("{}=\"{}\"", key, escape_label_value(value));
  }
  text_ += '}';
}

void Exposition::sample(std::string_view name, const Labels& labels,
                        double value) {
  series(name, labels);
  text_ += ' ';
  text_ += format_value(value);
  text_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels,
                        std::uint64_t value) {
  series(name, labels);
  text_ += fmt::format(" {}\n", value);
}

void Exposition::histogram(std::string_view name, const Labels& labels,
                           const Histogram& histogram) {
  // One snapshot serves all the lines, so the buckets and the count agree.
  const Histogram::Snapshot s = histogram.snapshot();
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i < s.cumulative.size(); ++i) {
    Labels with_le = labels;
    // Labels holds views, so this text needs a named string that outlives the sample call.
    const std::string le = i < DURATION_BUCKETS.size()
                               ? format_value(DURATION_BUCKETS[i])
                               : std::string("+Inf");
    with_le.emplace_back("le", le);
    sample(bucket, with_le, s.cumulative[i]);
  }
  sample(fmt::format("{}_sum", name), labels, s.sum);
  sample(fmt::format("{}_count", name), labels, s.count);
}

}  // namespace corvaned::metrics
