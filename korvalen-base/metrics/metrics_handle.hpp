#pragma once
// Metric handles. A MetricsHandle is a stateless token: every update looks the metric up by name
// in the process-wide recorder (installed once, by the runtime's metrics registration) and is
// discarded while none is installed. A handle made for a recorder of its own sends its updates
// there instead; simulations and tests use that to read values back.

#include <cstdint>
#include <memory>
#include <string_view>

#include "korvalen-base/metrics/recorder.hpp"

namespace korvalen_base::metrics {

// Makes `recorder` the process-wide one; false (and nothing changes) when one is installed.
bool install_recorder(std::shared_ptr<Recorder> recorder);
// The process-wide recorder, or null.
Recorder* installed_recorder() noexcept;

class Counter {
 public:
  Counter(Recorder* recorder, std::string_view name) noexcept : recorder_(recorder), name_(name) {}
  void increment(std::uint64_t amount) const {
    if (recorder_) recorder_->increment_counter(name_, amount);
  }

 private:
  Recorder* recorder_;
  std::string_view name_;
};

class Gauge {
 public:
  Gauge(Recorder* recorder, std::string_view name) noexcept : recorder_(recorder), name_(name) {}
  void increment(std::uint64_t amount) const {
    if (recorder_) recorder_->increment_gauge(name_, static_cast<double>(amount));
  }
  void decrement(std::uint64_t amount) const {
    if (recorder_) recorder_->decrement_gauge(name_, static_cast<double>(amount));
  }

 private:
  Recorder* recorder_;
  std::string_view name_;
};

class Histogram {
 public:
  Histogram(Recorder* recorder, std::string_view name) noexcept : recorder_(recorder), name_(name) {}
  void record(double sample) const {
    if (recorder_) recorder_->record_histogram(name_, sample);
  }

 private:
  Recorder* recorder_;
  std::string_view name_;
};

class MetricsHandle {
 public:
  MetricsHandle() = default;
  // A handle whose updates go to `recorder` rather than the process-wide one.
  static MetricsHandle for_recorder(std::shared_ptr<Recorder> recorder) {
    MetricsHandle handle;
    handle.own_ = std::move(recorder);
    return handle;
  }

  // The returned handles must not outlive the name they were given.
  Counter counter(std::string_view name) const noexcept { return Counter(target(), name); }
  Gauge gauge(std::string_view name) const noexcept { return Gauge(target(), name); }
  Histogram histogram(std::string_view name) const noexcept { return Histogram(target(), name); }

 private:
  Recorder* target() const noexcept { return own_ ? own_.get() : installed_recorder(); }

  std::shared_ptr<Recorder> own_;
};

}  // namespace korvalen_base::metrics
