#pragma once
// The hop choice both selectors share: candidates from four buckets in the selector's order,
// either any routers (insecure tunnels) or at most one per /16. A tunnel never repeats a
// router, never runs through the local router and, unless insecure, never has two hops that
// share a /16 of any of their addresses.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "korvalen-core/profile/bucket.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/hop/build_request.hpp"
#include "korvalen-core/tunnel/pool/selector/random_choice.hpp"
#include "korvalen-core/tunnel/pool/selector/subnet.hpp"
#include "korvalen-core/tunnel/pool/selector/tunnel_usage.hpp"

namespace korvalen_core::tunnel::pool::selector {

using Hop = hop::HopSpec;
using BucketOrder = std::array<profile::Bucket, 4>;

inline constexpr BucketOrder kExploratoryBuckets{profile::Bucket::Standard, profile::Bucket::Fast,
                                                 profile::Bucket::Rest, profile::Bucket::Any};
inline constexpr BucketOrder kClientBuckets{profile::Bucket::Fast, profile::Bucket::Standard, profile::Bucket::Rest,
                                            profile::Bucket::Any};

struct HopChoice {
  BucketOrder buckets;
  bool insecure_tunnels = false;
  // Whether the routers taken from later buckets in insecure mode are shuffled first.
  bool shuffle_extra = true;
  const TunnelUsage* usage = nullptr;
  const primitives::RouterId* local_router = nullptr;
};

namespace detail {

// Hops for the first routers of `list`, in list order, that still have a router info, are not
// already taken and (subnet-diverse) share no /16 with a taken one. None when fewer than
// `num_hops` remain; `chosen` receives the routers behind the hops.
inline std::optional<std::vector<Hop>> take_hops(const profile::ProfileReader& reader,
                                                 const std::vector<primitives::RouterId>& list,
                                                 std::size_t num_hops, bool subnet_diverse,
                                                 std::vector<primitives::RouterId>& chosen) {
  std::vector<Hop> hops;
  std::unordered_set<primitives::RouterId> taken;
  std::set<SubnetKey> taken_subnets;
  for (const auto& id : list) {
    if (hops.size() == num_hops) break;
    if (taken.contains(id)) continue;
    const auto* info = reader.router(id);
    if (info == nullptr) continue;
    if (subnet_diverse) {
      auto keys = subnet_keys(*info);
      if (keys.empty()) continue;
      bool shared = false;
      for (auto key : keys) shared = shared || taken_subnets.contains(key);
      if (shared) continue;
      taken_subnets.insert(keys.begin(), keys.end());
    }
    taken.insert(id);
    std::array<std::uint8_t, 32> router_hash{};
    const auto hash = info->identity.hash();
    std::copy(hash.begin(), hash.end(), router_hash.begin());
    hops.push_back(Hop{router_hash, info->identity.static_key()});
    chosen.push_back(id);
  }
  if (hops.size() < num_hops) return std::nullopt;
  return hops;
}

// Appends the routers of `more` not yet in `seen`, each once.
inline void append_unseen(std::vector<primitives::RouterId>& out, std::unordered_set<primitives::RouterId>& seen,
                          const std::vector<primitives::RouterId>& more) {
  for (const auto& id : more)
    if (seen.insert(id).second) out.push_back(id);
}

template <class R>
std::vector<primitives::RouterId> candidates(const profile::ProfileStorage<R>& storage, const HopChoice& choice,
                                             profile::Bucket bucket) {
  return storage.get_routers(bucket, [&choice](const primitives::RouterId& id, const primitives::RouterInfo& info,
                                               const profile::Profile& profile) {
    if (choice.local_router != nullptr && id == *choice.local_router) return false;
    if (profile.is_failing<R>()) return false;
    if (!info.is_reachable()) return false;
    if (info.capabilities.is_congested()) return false;
    return choice.insecure_tunnels || choice.usage == nullptr || choice.usage->can_select(id);
  });
}

template <class R>
std::optional<std::vector<primitives::RouterId>> insecure_list(const profile::ProfileStorage<R>& storage,
                                                               const HopChoice& choice, std::size_t num_hops) {
  auto list = candidates(storage, choice, choice.buckets[0]);
  shuffle<R>(list);
  if (list.size() >= num_hops) return list;
  const auto needed = num_hops - list.size();
  std::unordered_set<primitives::RouterId> seen(list.begin(), list.end());
  std::vector<primitives::RouterId> extra;
  for (std::size_t bucket = 1; bucket < choice.buckets.size() && extra.size() < needed; ++bucket)
    append_unseen(extra, seen, candidates(storage, choice, choice.buckets[bucket]));
  if (extra.size() < needed) return std::nullopt;
  if (choice.shuffle_extra) shuffle<R>(extra);
  list.insert(list.end(), extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(needed));
  return list;
}

template <class R>
std::optional<std::vector<primitives::RouterId>> subnet_diverse_list(const profile::ProfileStorage<R>& storage,
                                                                     const HopChoice& choice, std::size_t num_hops) {
  auto group = [&](profile::Bucket bucket) {
    auto routers = candidates(storage, choice, bucket);
    auto reader = storage.reader();
    return group_by_subnet(reader, routers);
  };
  auto first = group(choice.buckets[0]);
  std::vector<primitives::RouterId> list;
  if (first.size() >= num_hops) {
    for (const auto& [key, routers] : first) list.push_back(routers[random_index<R>(routers.size())]);
    shuffle<R>(list);
    return list;
  }
  for (const auto& [key, routers] : first) list.push_back(routers[random_index<R>(routers.size())]);
  shuffle<R>(list);
  std::set<SubnetKey> keys;
  for (const auto& [key, routers] : first) keys.insert(key);
  for (std::size_t bucket = 1; bucket < choice.buckets.size() && keys.size() < num_hops; ++bucket) {
    std::vector<primitives::RouterId> part;
    for (const auto& [key, routers] : group(choice.buckets[bucket])) {
      if (!keys.insert(key).second) continue;
      part.push_back(routers.back());
    }
    shuffle<R>(part);
    list.insert(list.end(), part.begin(), part.end());
  }
  if (keys.size() < num_hops) return std::nullopt;
  return list;
}

}  // namespace detail

// None when too few routers qualify; nothing is then marked selected.
template <class R>
std::optional<std::vector<Hop>> select_hops(profile::ProfileStorage<R>& storage, const HopChoice& choice,
                                            std::size_t num_hops) {
  auto list = choice.insecure_tunnels ? detail::insecure_list(storage, choice, num_hops)
                                      : detail::subnet_diverse_list(storage, choice, num_hops);
  if (!list) return std::nullopt;
  std::vector<primitives::RouterId> chosen;
  std::optional<std::vector<Hop>> hops;
  {
    auto reader = storage.reader();
    hops = detail::take_hops(reader, *list, num_hops, !choice.insecure_tunnels, chosen);
  }
  if (!hops) return std::nullopt;
  for (const auto& id : chosen) storage.selected_for_tunnel(id);
  return hops;
}

}  // namespace korvalen_core::tunnel::pool::selector
