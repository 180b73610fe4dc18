#pragma once
// Selections over router sets and the start-up fill of the routing tables.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-core/netdb/routing_table.hpp"
#include "korvalen-core/profile/profile_storage.hpp"

namespace korvalen_core::netdb {

using RouterSet = std::set<primitives::RouterId>;

namespace detail {
// The members of `set` ordered by distance from `target`.
std::vector<primitives::RouterId> sorted_by_distance(const DhtKey& target, const RouterSet& set);
}  // namespace detail

template <class R>
std::vector<primitives::RouterId> closest_floodfills(const RoutingTable& table, std::span<const std::uint8_t> key,
                                                     std::size_t n) {
  return table.closest(routing_key<R>(key), n);
}

template <class R>
std::vector<primitives::RouterId> closest_floodfills_excluding(const RoutingTable& table,
                                                               std::span<const std::uint8_t> key, std::size_t n,
                                                               const RouterSet& ignore) {
  return table.closest_with_ignore(routing_key<R>(key), n,
                                   [&](const primitives::RouterId& id) { return ignore.contains(id); });
}

template <class R>
std::optional<primitives::RouterId> closest_in_set(std::span<const std::uint8_t> key, const RouterSet& set) {
  if (set.empty()) return std::nullopt;
  return detail::sorted_by_distance(routing_key<R>(key), set).front();
}

template <class R>
RouterSet closest_n_in_set(std::span<const std::uint8_t> key, const RouterSet& set, std::size_t n) {
  if (set.empty()) return {};
  auto sorted = detail::sorted_by_distance(routing_key<R>(key), set);
  if (sorted.size() > n) sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(n), sorted.end());
  return RouterSet(sorted.begin(), sorted.end());
}

// Moves every member of `from` whose router info the storage holds into `to`.
template <class R>
void move_known_routers(RouterSet& from, const profile::ProfileStorage<R>& storage, RouterSet& to) {
  for (auto it = from.begin(); it != from.end();) {
    if (storage.contains_router(*it)) {
      to.insert(*it);
      it = from.erase(it);
    } else {
      ++it;
    }
  }
}

// The lookup score a router's profile gives it at start; 0 without a profile.
std::int64_t lookup_score(const profile::Profile* profile) noexcept;

// Fills a table with `routers`; `ordered` adds them best lookup score first, so that each
// bucket's slots go to its best floodfills.
template <class R>
std::pair<RoutingTable, profile::ProfileStorage<R>> build_routing_tables(primitives::RouterId local,
                                                                         std::vector<primitives::RouterId> routers,
                                                                         profile::ProfileStorage<R> storage,
                                                                         bool ordered) {
  RoutingTable table(std::move(local));
  if (ordered) {
    std::vector<std::pair<std::int64_t, primitives::RouterId>> scored;
    scored.reserve(routers.size());
    {
      auto reader = storage.reader();
      for (auto& id : routers) scored.emplace_back(lookup_score(reader.profile(id)), std::move(id));
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [score, id] : scored) table.add_router(id);
  } else {
    for (const auto& id : routers) table.add_router(id);
  }
  return {std::move(table), std::move(storage)};
}

}  // namespace korvalen_core::netdb
