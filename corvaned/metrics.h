// The daemon's own metrics, as a Prometheus scrape reads them: counters,
// gauges and histograms, and their text exposition (format 0.0.4).
//
// The hot path never waits for a scrape: every value is a relaxed atomic,
// series are made before the threads start (their label values come from
// small fixed sets, never from a URL), and a scrape only reads. A scrape
// taken while checks run may see one check counted in a histogram's count
// and not yet in its sum; Prometheus tolerates that, and the next scrape
// agrees.
//
// Thread safety: Counter, Gauge and Histogram may be updated and read from
// any number of threads. Exposition only reads them.
#ifndef CORVANED_METRICS_H_
#define CORVANED_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvaned::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) {
    value_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(double initial) : value_(initial) {}
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Upper bounds, in seconds, of the duration histograms' buckets: 1 ms to
// 60 s, about three per decade, and +Inf after them.
inline constexpr std::array<double, 15> DURATION_BUCKETS = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
    0.5,   1.0,    2.5,   5.0,  10.0,  30.0, 60.0};

class Histogram {
 public:
  // A negative or NaN observation counts as 0.
  void observe(double seconds);

  struct Snapshot {
    // Cumulative counts per bucket of DURATION_BUCKETS, then +Inf.
    std::array<std::uint64_t, DURATION_BUCKETS.size() + 1> cumulative{};
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, DURATION_BUCKETS.size() + 1>
      buckets_{};
  std::atomic<double> sum_{0.0};
};

// Builds one text exposition (format 0.0.4). Families are written in the
// order they are begun; every sample of a family follows its HELP and TYPE
// lines.
class Exposition {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  // Begins a family; `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type,
              std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);
  // The _bucket, _sum and _count samples of one histogram series.
  void histogram(std::string_view name, const Labels& labels,
                 const Histogram& histogram);

  const std::string& text() const { return text_; }

 private:
  void series(std::string_view name, const Labels& labels);
  std::string text_;
};

// A label value or HELP text as the format wants it: backslash, double
// quote (label values only) and line feed escaped.
std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view help);

// A sample value as the format wants it: integers without a fraction,
// "+Inf", "-Inf" and "NaN" by name, other values in the shortest text that
// reads back to the same double.
std::string format_value(double value);

}  // namespace corvaned::metrics

#endif  // CORVANED_METRICS_H_
