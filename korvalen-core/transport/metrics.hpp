#pragma once
// The transport layer's metrics. The manager updates dial_failure_count and connections_count;
// the transports update the other three.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::transport::metrics {

inline constexpr std::string_view kInboundConnectionsCount = "inbound_connections_count";
inline constexpr std::string_view kOutboundConnectionsCount = "outbound_connections_count";
inline constexpr std::string_view kDialFailureCount = "dial_failure_count";
inline constexpr std::string_view kRejectedConnectionsCount = "rejected_connections_count";
inline constexpr std::string_view kConnectionsCount = "connections_count";

// `metrics` with the five transport descriptors appended.
std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics);

}  // namespace korvalen_core::transport::metrics
