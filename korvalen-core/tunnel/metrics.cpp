/*
 * Builds the descriptors that tie each tunnel metric's name to its kind and help text. The general
 * metrics and the drop counters come from two separate functions, and register_tunnel_metrics
 * joins them, general ones first, onto a list the caller owns. Nothing is counted here and no
 * state is kept, so each call builds the descriptors afresh.
 */
#include "korvalen-core/tunnel/metrics.hpp"

namespace korvalen_core::tunnel::metrics {

using korvalen_base::metrics::MetricType;

// The names come from the header's constants, so code that updates a metric through the same
// constant stays in step when its text changes. The numbers given with each histogram run in
// ascending order.
std::vector<MetricType> register_metrics() {
  return {
      MetricType::Counter{kTunnelMessageCount, "number of i2np messaged received to tunnel subsystem"},
      MetricType::Counter{kTunnelBuildFailureCount, "number of tunnel build failures"},
      MetricType::Counter{kTunnelBuildSuccessCount, "number of tunnel build successes"},
      MetricType::Counter{kTunnelTestFailureCount, "number of failed tunnel tests"},
      MetricType::Counter{kTunnelTestSuccessCount, "number of succeeded tunnel tests"},
      MetricType::Counter{kTransitTunnelsAcceptedCount, "number of transit tunnels that were accepted"},
      MetricType::Counter{kTransitTunnelsRejectedCount, "number of transit tunnels that were rejected"},
      MetricType::Gauge{kPendingInboundTunnelCount, "number of pending inbound tunnels"},
      MetricType::Gauge{kPendingOutboundTunnelCount, "number of pending outbound tunnels"},
      MetricType::Gauge{kInboundTunnelCount, "number of inbound tunnels"},
      MetricType::Gauge{kOutboundTunnelCount, "number of outbound tunnels"},
      MetricType::Gauge{kTransitTunnelsCount, "number of transit tunnels"},
      MetricType::Histogram{kTunnelTestDurations, "tunnel test durations",
                            {3, 5, 10, 20, 40, 80, 100, 150, 200, 500, 1000}},
      MetricType::Histogram{kTunnelNumFragments, "number of fragments per message",
                            {1, 2, 5, 8, 10, 15, 20, 30, 35, 40, 50}},
  };
}

std::vector<MetricType> register_drop_metrics() {
  return {
      MetricType::Counter{kDroppedBuildCount, "number of dropped tunnel build requests and replies"},
      MetricType::Counter{kDroppedDataCount, "number of dropped tunnel data and tunnel gateway messages"},
      MetricType::Counter{kDroppedGarlicCount, "number of dropped router garlic messages and cloves"},
      MetricType::Counter{kDroppedSendCount, "number of messages for other routers that were dropped"},
      MetricType::Counter{kTransitDroppedRateCount, "number of transit messages dropped over the rate limit"},
  };
}

}  // namespace korvalen_core::tunnel::metrics

namespace korvalen_core::tunnel {

// Entries already in the list are kept and nothing is checked for duplicates: one call adds 14 + 5
// = 19 descriptors, and a second call on the same list would add the same 19 again.
void register_tunnel_metrics(std::vector<korvalen_base::metrics::MetricType>& metrics) {
  // The returned vector lives until the loop ends and has no other owner, so its elements can be
  // moved out.
  for (auto& m : metrics::register_metrics()) metrics.push_back(std::move(m));
  for (auto& m : metrics::register_drop_metrics()) metrics.push_back(std::move(m));
}

}  // namespace korvalen_core::tunnel
