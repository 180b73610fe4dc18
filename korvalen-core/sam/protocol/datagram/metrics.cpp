/*
 * Registers the dropped-datagram counter under the same name constant that count_dropped
 * increments, so the description and the counts stay matched.
 */
#include "korvalen-core/sam/protocol/datagram/metrics.hpp"

namespace korvalen_core::sam::protocol::datagram::metrics {

void register_metrics(std::vector<korvalen_base::metrics::MetricType>& metrics) {
  metrics.emplace_back(korvalen_base::metrics::MetricType::Counter{
      kDroppedDatagramCount, "datagrams the sam bridge dropped, for any reason"});
}

}  // namespace korvalen_core::sam::protocol::datagram::metrics
