#pragma once
// Descriptors of the metrics a subsystem updates: name, help text and, for histograms, the
// upper bounds of their buckets. Names and descriptions are fixed texts of the program.

#include <string_view>
#include <variant>
#include <vector>

namespace korvalen_base::metrics {

class MetricType {
 public:
  struct Counter {
    std::string_view name;
    std::string_view description;
  };
  struct Gauge {
    std::string_view name;
    std::string_view description;
  };
  struct Histogram {
    std::string_view name;
    std::string_view description;
    std::vector<double> buckets;  // at least one upper bound
  };
  using Value = std::variant<Counter, Gauge, Histogram>;

  MetricType(Counter counter) : value_(counter) {}
  MetricType(Gauge gauge) : value_(gauge) {}
  MetricType(Histogram histogram) : value_(std::move(histogram)) {}

  std::string_view name() const noexcept {
    return std::visit([](const auto& m) { return m.name; }, value_);
  }
  std::string_view description() const noexcept {
    return std::visit([](const auto& m) { return m.description; }, value_);
  }
  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

}  // namespace korvalen_base::metrics
