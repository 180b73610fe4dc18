#pragma once
// Scores that blend a router's own tunnel-build record with the mean record of its group.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/profile/profile.hpp"
#include "korvalen-core/profile/router_id_hash.hpp"

namespace korvalen_core::profile {

using ProfileMap = std::unordered_map<primitives::RouterId, Profile, RouterIdHash>;
using ScoredRouters = std::vector<std::pair<primitives::RouterId, double>>;

// accepted / answers; only for routers with answers.
inline double participation_ratio(const Profile& profile) noexcept {
  return static_cast<double>(profile.num_accepted) / static_cast<double>(profile.num_answers());
}

// (10 m + accepted) / (answers + 10); only for routers with answers.
inline double score(const Profile& profile, double mean) noexcept {
  return (10.0 * mean + static_cast<double>(profile.num_accepted)) /
         static_cast<double>(profile.num_answers() + 10);
}

// Scores every router that has a profile, with the group mean, sorted highest first (stable).
ScoredRouters score_routers(const std::vector<primitives::RouterId>& routers, const ProfileMap& profiles, double mean);

// Splits routers into those with answers and those without; `sum` gets their ratios added.
struct Participation {
  std::vector<primitives::RouterId> answered;
  std::vector<primitives::RouterId> unanswered;
  double sum = 0.0;
  double mean() const noexcept { return answered.empty() ? 0.0 : sum / static_cast<double>(answered.size()); }
};

}  // namespace korvalen_core::profile
