/*
 * Appends descriptors for the transport layer's metrics to a list the caller passes in and gets
 * back, so several layers can add theirs in turn.
 */
#include "korvalen-core/transport/metrics.hpp"

namespace korvalen_core::transport::metrics {

using korvalen_base::metrics::MetricType;

std::vector<MetricType> register_metrics(std::vector<MetricType> metrics) {
  // The 7 matches the entries added below; it only spares reallocations, but keep it in step when
  // adding one.
  metrics.reserve(metrics.size() + 7);
  metrics.emplace_back(MetricType::Counter{kInboundConnectionsCount, "total number of inbound connections"});
  metrics.emplace_back(MetricType::Counter{kOutboundConnectionsCount, "total number of outbound connections"});
  metrics.emplace_back(MetricType::Counter{kDialFailureCount, "total number of dial failures"});
  metrics.emplace_back(MetricType::Counter{kRejectedConnectionsCount, "total number of rejected connections"});
  // A gauge, because the number of active connections also falls.
  metrics.emplace_back(MetricType::Gauge{kConnectionsCount, "number of active connections"});
  metrics.emplace_back(MetricType::Counter{kEvictedHandshakesCount, "inbound handshakes evicted for newer connections"});
  metrics.emplace_back(
      MetricType::Counter{kYoungEvictedHandshakesCount, "inbound handshakes evicted within a second of their start"});
  return metrics;
}

}  // namespace korvalen_core::transport::metrics
