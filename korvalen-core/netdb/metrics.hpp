#pragma once
// The network database's metrics, in the order they are registered.

#include <string_view>
#include <vector>

#include "korvalen-base/metrics/metric_type.hpp"

namespace korvalen_core::netdb::metrics {

inline constexpr std::string_view kFloodfillCount = "floodfill_count";
inline constexpr std::string_view kNumQueries = "num_queries";
inline constexpr std::string_view kNumSucceededQueries = "num_succeeded_queries";
inline constexpr std::string_view kNumFailedQueries = "num_failed_queries";
inline constexpr std::string_view kNetDbMessageCount = "netdb_message_count";
inline constexpr std::string_view kConnectedFloodfillCount = "connected_floodfill_count";
inline constexpr std::string_view kNumActiveQueries = "num_active_queries";
inline constexpr std::string_view kQueryDurationBucket = "query_duration_bucket";

// `metrics` with the eight network-database descriptors appended.
std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics);

}  // namespace korvalen_core::netdb::metrics
