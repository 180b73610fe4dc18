#include "korvalen-core/netdb/metrics.hpp"

namespace korvalen_core::netdb::metrics {

using korvalen_base::metrics::MetricType;

std::vector<MetricType> register_metrics(std::vector<MetricType> metrics) {
  metrics.reserve(metrics.size() + 8);
  metrics.emplace_back(MetricType::Counter{kFloodfillCount, "total number of know floodfills"});
  metrics.emplace_back(MetricType::Counter{kNumQueries, "total number of queries made"});
  metrics.emplace_back(MetricType::Counter{kNumSucceededQueries, "total number of succeded queries"});
  metrics.emplace_back(MetricType::Counter{kNumFailedQueries, "total number of failed queries"});
  metrics.emplace_back(MetricType::Counter{kNetDbMessageCount, "number of i2np messaged received to netdb subsystem"});
  metrics.emplace_back(MetricType::Gauge{kConnectedFloodfillCount, "number of connected floodfills"});
  metrics.emplace_back(MetricType::Gauge{kNumActiveQueries, "number of active queries"});
  metrics.emplace_back(MetricType::Histogram{kQueryDurationBucket, "how long queries take", {1, 3, 5, 8, 10, 15, 30, 60}});
  return metrics;
}

}  // namespace korvalen_core::netdb::metrics
