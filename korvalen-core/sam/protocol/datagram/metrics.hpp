#pragma once
// The one counter of the SAM bridge's datagram path: every datagram dropped on its way, for any
// reason (a malformed or misaddressed client datagram, a send that failed, a remote datagram
// that did not verify or had no client port to go to, a full client channel).

#include <cstdint>
#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"
#include "korvalen-base/metrics/metrics_handle.hpp"

namespace korvalen_core::sam::protocol::datagram::metrics {

inline constexpr std::string_view kDroppedDatagramCount = "sam_dropped_datagram_count";

// Appends the counter's descriptor.
void register_metrics(std::vector<korvalen_base::metrics::MetricType>& metrics);

inline void count_dropped(const korvalen_base::metrics::MetricsHandle& handle, std::uint64_t count = 1) {
  handle.counter(kDroppedDatagramCount).increment(count);
}

}  // namespace korvalen_core::sam::protocol::datagram::metrics
