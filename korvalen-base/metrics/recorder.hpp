#pragma once
// An in-memory metrics recorder: counters, gauges and histograms looked up by name, created on
// first update, updated concurrently from any thread, and rendered in the Prometheus text
// exposition format. The production exporter serves its rendering over HTTP; the simulated
// runtime reads values back for assertions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalen_base::metrics {

enum class MetricKind { Counter, Gauge, Histogram };

struct HistogramSnapshot {
  std::vector<double> bounds;
  std::vector<std::uint64_t> cumulative;  // one per bound, then the +Inf bucket (== count)
  double sum = 0;
  std::uint64_t count = 0;
};

class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Help text of a metric; the last description given for a name wins.
  void describe(MetricKind kind, std::string_view name, std::string_view description);
  // Bucket upper bounds for a histogram created later under this name (a later call replaces).
  void set_buckets(std::string_view name, std::vector<double> bounds);

  void increment_counter(std::string_view name, std::uint64_t amount);
  void increment_gauge(std::string_view name, double amount);
  void decrement_gauge(std::string_view name, double amount);
  void record_histogram(std::string_view name, double sample);

  std::optional<std::uint64_t> counter_value(std::string_view name) const;
  std::optional<double> gauge_value(std::string_view name) const;
  std::optional<HistogramSnapshot> histogram_value(std::string_view name) const;

  // Every metric updated or described so far, sorted by name, in the Prometheus text format
  // (version 0.0.4); a described metric not yet updated renders at zero.
  std::string render_prometheus() const;

  // Bounds of histograms with none configured (the usual Prometheus defaults).
  static const std::vector<double>& default_buckets();

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  struct HistogramCell {
    explicit HistogramCell(std::vector<double> b);
    void record(double sample) noexcept;
    HistogramSnapshot snapshot() const;

    std::vector<double> bounds;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;  // bounds.size() + 1 non-cumulative counts
    std::atomic<std::uint64_t> count{0};
    std::atomic<double> sum{0};
  };

  std::atomic<std::uint64_t>& counter_cell(std::string_view name);
  std::atomic<double>& gauge_cell(std::string_view name);
  HistogramCell& histogram_cell(std::string_view name);

  mutable std::shared_mutex mutex_;
  NameMap<std::unique_ptr<std::atomic<std::uint64_t>>> counters_;
  NameMap<std::unique_ptr<std::atomic<double>>> gauges_;
  NameMap<std::unique_ptr<HistogramCell>> histograms_;
  struct Description {
    MetricKind kind = MetricKind::Counter;
    std::string text;
  };
  NameMap<Description> descriptions_;
  NameMap<std::vector<double>> buckets_;
};

}  // namespace korvalen_base::metrics
