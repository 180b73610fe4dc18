/*
 * Describes the network database's metrics so that they can be registered: each descriptor pairs a
 * name constant from the header with a help text, and the histogram also carries its bucket
 * bounds. The caller's list comes in by value, gets these descriptors after whatever it already
 * holds, and goes back out. Nothing is counted here; NetDb changes the values later through the
 * metrics handle, using the same name constants.
 */
#include "korvalen-core/netdb/metrics.hpp"

namespace korvalen_core::netdb::metrics {

using korvalen_base::metrics::MetricType;

std::vector<MetricType> register_metrics(std::vector<MetricType> metrics) {
  // Room for 22 more: the 8 general descriptors and the 14 refusal counters below. With 10 already
  // in the list this reserves 32, so the appends do not reallocate; keep the number in step when
  // adding one.
  metrics.reserve(metrics.size() + 22);
  metrics.emplace_back(MetricType::Counter{kFloodfillCount, "total number of know floodfills"});
  metrics.emplace_back(MetricType::Counter{kNumQueries, "total number of queries made"});
  metrics.emplace_back(MetricType::Counter{kNumSucceededQueries, "total number of succeded queries"});
  metrics.emplace_back(MetricType::Counter{kNumFailedQueries, "total number of failed queries"});
  metrics.emplace_back(MetricType::Counter{kNetDbMessageCount, "number of i2np messaged received to netdb subsystem"});
  metrics.emplace_back(MetricType::Gauge{kConnectedFloodfillCount, "number of connected floodfills"});
  metrics.emplace_back(MetricType::Gauge{kNumActiveQueries, "number of active queries"});
  // The bounds rise, and lie closer together at the short end.
  metrics.emplace_back(MetricType::Histogram{kQueryDurationBucket, "how long queries take", {1, 3, 5, 8, 10, 15, 30, 60}});
  metrics.emplace_back(
      MetricType::Counter{kStoreRefusedMalformed, "database stores refused: unparsable or under a wrong key"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedNetwork, "database stores refused: another network"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedExpired, "database stores refused: expired"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedAhead, "database stores refused: dated too far ahead"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedOlder, "database stores refused: older than the copy held"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedLocal, "database stores refused: our own router info"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedFull, "database stores refused: floodfill store full"});
  metrics.emplace_back(MetricType::Counter{kStoreRefusedUnexpected, "database stores refused: not the kind queried"});
  metrics.emplace_back(MetricType::Counter{kLookupRefusedMalformed, "database lookups refused: unparsable"});
  metrics.emplace_back(MetricType::Counter{kLookupRefusedUnsupported, "database lookups refused: kind not answered"});
  metrics.emplace_back(MetricType::Counter{kLookupRefusedNotFloodfill, "database lookups refused: not a floodfill"});
  metrics.emplace_back(MetricType::Counter{kSearchReplyRefusedMalformed, "search replies refused: unparsable"});
  metrics.emplace_back(MetricType::Counter{kSearchReplyRefusedUnasked, "search replies refused: router not asked"});
  metrics.emplace_back(MetricType::Counter{kMessageRefusedUnsupported, "messages refused: type not handled"});
  // A by-value parameter is moved out on return, so the list is not copied.
  return metrics;
}

}  // namespace korvalen_core::netdb::metrics
