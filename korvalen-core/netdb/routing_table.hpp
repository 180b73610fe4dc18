#pragma once
// RoutingTable: 256 k-buckets around the local router's key. Closest-router walks visit the
// buckets in an order that, with a sort inside each bucket, yields routers in exactly increasing
// distance from the target, and stop as soon as enough routers are out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvalen-core/netdb/bucket.hpp"
#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kNumBuckets = 256;

// The order in which a walk visits the buckets for a target at distance d from the local key:
// the bucket of d, then the lower indices whose bit in d is set (high to low), then bucket 0 if
// not yet produced, then the indices from 1 up whose bit is clear (low to high).
class ClosestBucketsIter {
 public:
  explicit ClosestBucketsIter(const Distance& distance) : distance_(distance) {}
  std::optional<std::size_t> next();

 private:
  enum class Phase { Start, ZoomIn, ZoomOut, Done };
  Distance distance_;
  Phase phase_ = Phase::Start;
  std::size_t index_ = 0;
  bool produced_zero_ = false;
};

class RoutingTable {
 public:
  explicit RoutingTable(primitives::RouterId local);
  static RoutingTable create(primitives::RouterId local) { return RoutingTable(std::move(local)); }

  void add_router(const primitives::RouterId& router_id);
  void adjust_score(const primitives::RouterId& router_id, std::int64_t delta);
  // Frees the router's slot for a newcomer; true when it was in the table.
  bool remove_router(const primitives::RouterId& router_id);

  // At most n routers, closest first.
  std::vector<primitives::RouterId> closest(const DhtKey& target, std::size_t n) const;
  // The same, skipping routers for which `ignored` holds; they do not count towards n.
  template <class Ignored>
  std::vector<primitives::RouterId> closest_with_ignore(const DhtKey& target, std::size_t n, Ignored&& ignored) const {
    std::vector<primitives::RouterId> out;
    walk(target, n, out, [&](const primitives::RouterId& id) { return ignored(id); });
    return out;
  }

  const primitives::RouterId& local_id() const noexcept { return local_id_; }
  const KBucket& bucket(std::size_t index) const noexcept { return buckets_[index]; }
  std::size_t num_routers() const noexcept;
  // The score of a router in the table.
  std::optional<std::int64_t> score(const primitives::RouterId& router_id) const;

 private:
  template <class Skip>
  void walk(const DhtKey& target, std::size_t n, std::vector<primitives::RouterId>& out, Skip&& skip) const;
  std::optional<std::size_t> bucket_index(const KeyBytes& key) const noexcept;

  primitives::RouterId local_id_;
  KeyBytes local_key_;
  std::vector<KBucket> buckets_;
};

template <class Skip>
void RoutingTable::walk(const DhtKey& target, std::size_t n, std::vector<primitives::RouterId>& out,
                        Skip&& skip) const {
  if (n == 0) return;
  out.reserve(std::min<std::size_t>(n, kBucketSize));
  ClosestBucketsIter buckets(Distance::between(local_key_, target.bytes));
  struct Ranked {
    Distance distance;
    const BucketEntry* entry;
  };
  std::array<Ranked, kBucketSize> ranked;
  while (auto index = buckets.next()) {
    const auto& entries = buckets_[*index].entries();
    if (entries.empty()) continue;
    std::size_t count = 0;
    for (const auto& entry : entries) ranked[count++] = Ranked{Distance::between(entry.key, target.bytes), &entry};
    std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
    for (std::size_t i = 0; i < count; ++i) {
      if (skip(ranked[i].entry->router_id)) continue;
      out.push_back(ranked[i].entry->router_id);
      if (out.size() == n) return;
    }
  }
}

}  // namespace korvalen_core::netdb
