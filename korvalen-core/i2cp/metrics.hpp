#pragma once
// The I2CP server's metrics: what it refused or dropped of its clients.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::i2cp::metrics {

// Connections closed at once because 128 were already being admitted or pending.
inline constexpr std::string_view kRefusedConnectionCount = "i2cp_refused_connection_count";
// MessagePayloads dropped because a client left more than 1 MiB of them unread.
inline constexpr std::string_view kDroppedPayloadCount = "i2cp_dropped_payload_count";

inline std::vector<korvalen_base::metrics::MetricType> register_metrics(
    std::vector<korvalen_base::metrics::MetricType> metrics) {
  using korvalen_base::metrics::MetricType;
  metrics.push_back(MetricType::Counter{kRefusedConnectionCount,
                                        "i2cp connections refused while the admission slots were full"});
  metrics.push_back(MetricType::Counter{kDroppedPayloadCount,
                                        "i2cp message payloads dropped for clients that read too slowly"});
  return metrics;
}

}  // namespace korvalen_core::i2cp::metrics
