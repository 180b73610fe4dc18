#pragma once
// The transport layer's metrics. The manager updates dial_failure_count and connections_count;
// the transports update the others.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::transport::metrics {

inline constexpr std::string_view kInboundConnectionsCount = "inbound_connections_count";
inline constexpr std::string_view kOutboundConnectionsCount = "outbound_connections_count";
inline constexpr std::string_view kDialFailureCount = "dial_failure_count";
inline constexpr std::string_view kRejectedConnectionsCount = "rejected_connections_count";
inline constexpr std::string_view kConnectionsCount = "connections_count";
// Inbound handshakes that gave their slot to a newer connection before completing their first
// message, and those of them that had waited less than a second.
inline constexpr std::string_view kEvictedHandshakesCount = "evicted_handshakes_count";
inline constexpr std::string_view kYoungEvictedHandshakesCount = "evicted_young_handshakes_count";

// `metrics` with the transport descriptors appended.
std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics);

}  // namespace korvalen_core::transport::metrics
