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

// What strangers send us that the database refuses, one counter per reason.
// Stores: unparsable or under a key that is not the hash of what they carry; from another
// network; expired; dated too far ahead; older than the copy held; our own router info; a
// floodfill store that is full; a kind that does not answer the query running for its key.
inline constexpr std::string_view kStoreRefusedMalformed = "netdb_store_refused_malformed_count";
inline constexpr std::string_view kStoreRefusedNetwork = "netdb_store_refused_network_count";
inline constexpr std::string_view kStoreRefusedExpired = "netdb_store_refused_expired_count";
inline constexpr std::string_view kStoreRefusedAhead = "netdb_store_refused_ahead_count";
inline constexpr std::string_view kStoreRefusedOlder = "netdb_store_refused_older_count";
inline constexpr std::string_view kStoreRefusedLocal = "netdb_store_refused_local_count";
inline constexpr std::string_view kStoreRefusedFull = "netdb_store_refused_full_count";
inline constexpr std::string_view kStoreRefusedUnexpected = "netdb_store_refused_unexpected_count";
// Lookups: unparsable; of a kind we do not answer; sent to a router that is not a floodfill.
inline constexpr std::string_view kLookupRefusedMalformed = "netdb_lookup_refused_malformed_count";
inline constexpr std::string_view kLookupRefusedUnsupported = "netdb_lookup_refused_unsupported_count";
inline constexpr std::string_view kLookupRefusedNotFloodfill = "netdb_lookup_refused_not_floodfill_count";
// Search replies: unparsable; from a router the query did not ask. Other messages of a type
// the database does not take.
inline constexpr std::string_view kSearchReplyRefusedMalformed = "netdb_search_reply_refused_malformed_count";
inline constexpr std::string_view kSearchReplyRefusedUnasked = "netdb_search_reply_refused_unasked_count";
inline constexpr std::string_view kMessageRefusedUnsupported = "netdb_message_refused_unsupported_count";

// `metrics` with the network-database descriptors appended.
std::vector<korvalen_base::metrics::MetricType> register_metrics(std::vector<korvalen_base::metrics::MetricType> metrics);

}  // namespace korvalen_core::netdb::metrics
