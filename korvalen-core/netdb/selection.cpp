/*
 * Orders a set of routers by distance from a target and turns a profile's lookup counters into one
 * score. The templates in the header choose their closest routers and the tables' fill order with
 * these two.
 */
#include "korvalen-core/netdb/selection.hpp"

namespace korvalen_core::netdb {

namespace detail {
std::vector<primitives::RouterId> sorted_by_distance(const DhtKey& target, const RouterSet& set) {
  std::vector<std::pair<Distance, const primitives::RouterId*>> ranked;
  ranked.reserve(set.size());
  for (const auto& id : set) ranked.emplace_back(Distance::between(key_bytes_of(id), target.bytes), &id);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<primitives::RouterId> out;
  out.reserve(ranked.size());
  for (const auto& [distance, id] : ranked) out.push_back(*id);
  return out;
}
}  // namespace detail

// One failure, two successes and three missing responses give 1 + 20 - 15 = 6.
std::int64_t lookup_score(const profile::Profile* profile) noexcept {
  if (!profile) return 0;
  return static_cast<std::int64_t>(profile->num_lookup_failures) +
         10 * static_cast<std::int64_t>(profile->num_lookup_successes) -
         5 * static_cast<std::int64_t>(profile->num_lookup_no_responses);
}

}  // namespace korvalen_core::netdb
