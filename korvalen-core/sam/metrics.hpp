#pragma once
// The SAM bridge's metrics: the number of active sessions.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::sam::metrics {

inline constexpr std::string_view kSamSessionCount = "sam_session_count";

inline void register_metrics(std::vector<korvalen_base::metrics::MetricType>& metrics) {
  metrics.push_back(korvalen_base::metrics::MetricType::Gauge{kSamSessionCount, "number of active sam sessions"});
}

}  // namespace korvalen_core::sam::metrics
