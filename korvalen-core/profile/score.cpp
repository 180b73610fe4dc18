/*
 * Ranks the routers that have tunnel-build answers by their blended score, best first.
 */
#include "korvalen-core/profile/score.hpp"

#include <algorithm>

namespace korvalen_core::profile {

ScoredRouters score_routers(const std::vector<primitives::RouterId>& routers, const ProfileMap& profiles,
                            double mean) {
  ScoredRouters scored;
  scored.reserve(routers.size());
  for (const auto& id : routers) {
    auto it = profiles.find(id);
    // With no answers the formula gives 10m / 10, the bare mean, so a router without a record is
    // left out instead.
    if (it == profiles.end() || it->second.num_answers() == 0) continue;
    scored.emplace_back(id, score(it->second, mean));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return scored;
}

}  // namespace korvalen_core::profile
