#pragma once
// The metrics of the tunnel machinery and the tunnel pools: fourteen descriptors, then the five
// counters of messages the tunnel machinery drops. Updated by name through the runtime's
// metrics handle.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::tunnel::metrics {

inline constexpr std::string_view kTunnelMessageCount = "tunnel_message_count";
inline constexpr std::string_view kTunnelBuildFailureCount = "tunnel_build_failure_count";
inline constexpr std::string_view kTunnelBuildSuccessCount = "tunnel_build_success_count";
inline constexpr std::string_view kTunnelTestFailureCount = "tunnel_test_failure_count";
inline constexpr std::string_view kTunnelTestSuccessCount = "tunnel_test_success_count";
inline constexpr std::string_view kTransitTunnelsAcceptedCount = "transit_tunnels_accepted_count";
inline constexpr std::string_view kTransitTunnelsRejectedCount = "transit_tunnels_rejected_count";
inline constexpr std::string_view kPendingInboundTunnelCount = "pending_inbound_tunnel_count";
inline constexpr std::string_view kPendingOutboundTunnelCount = "pending_outbound_tunnel_count";
inline constexpr std::string_view kInboundTunnelCount = "inbound_tunnel_count";
inline constexpr std::string_view kOutboundTunnelCount = "outbound_tunnel_count";
inline constexpr std::string_view kTransitTunnelsCount = "transit_tunnels_count";
inline constexpr std::string_view kTunnelTestDurations = "tunnel_test_durations_bucket";
inline constexpr std::string_view kTunnelNumFragments = "tunnel_num_fragments";

// Build requests or replies refused for their size, a missing own record, a record that does
// not decrypt or parse, or a replay.
inline constexpr std::string_view kDroppedBuildCount = "tunnel_dropped_build_count";
// TunnelData and TunnelGateway messages that could not be routed, or that the transit tunnel
// they reached could not use.
inline constexpr std::string_view kDroppedDataCount = "tunnel_dropped_data_count";
// Garlic messages addressed to the router, or their cloves, that were not delivered.
inline constexpr std::string_view kDroppedGarlicCount = "tunnel_dropped_garlic_count";
// Messages for other routers refused by the transport or over a dial buffer's cap.
inline constexpr std::string_view kDroppedSendCount = "tunnel_dropped_send_count";
// Transit messages over their tunnel's rate.
inline constexpr std::string_view kTransitDroppedRateCount = "transit_dropped_rate_count";

// The fourteen descriptors, in their fixed order.
std::vector<korvalen_base::metrics::MetricType> register_metrics();
// The five drop counters.
std::vector<korvalen_base::metrics::MetricType> register_drop_metrics();

}  // namespace korvalen_core::tunnel::metrics

namespace korvalen_core::tunnel {

// `metrics` with the fourteen descriptors and the five drop counters appended.
void register_tunnel_metrics(std::vector<korvalen_base::metrics::MetricType>& metrics);

}  // namespace korvalen_core::tunnel
