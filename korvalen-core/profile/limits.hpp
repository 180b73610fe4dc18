#pragma once
// Sizes and ages that keep the profile storage bounded whatever remote peers announce.

#include <chrono>
#include <cstddef>

namespace korvalen_core::profile {

inline constexpr std::size_t kFastBucketLimit = 100;
inline constexpr std::size_t kStandardBucketLimit = 300;

// Trimmed back to by the maintenance task every minute, least useful routers first.
inline constexpr std::size_t kMaxRouters = 20'000;
inline constexpr std::size_t kMaxProfiles = 25'000;
// Refused outright beyond these until the next trim, so a flood between two trims stays bounded.
inline constexpr std::size_t kRouterHardLimit = kMaxRouters + kMaxRouters / 10;
inline constexpr std::size_t kProfileHardLimit = kMaxProfiles + kMaxProfiles / 10;

// Router infos published longer ago than this are dropped (unless a bucket or a tunnel needs them).
inline constexpr std::chrono::hours kRouterInfoMaxAge{72};
// A router chosen as a hop this recently may still be part of a live tunnel (10 minutes each).
inline constexpr std::chrono::minutes kLiveTunnelWindow{11};

inline constexpr std::chrono::seconds kMaintenanceInterval{60};
inline constexpr std::chrono::seconds kBackupInterval{900};

}  // namespace korvalen_core::profile
