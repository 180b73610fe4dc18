/*
 * Sorts routers into buckets by the highest bit in which their key differs from the local one, and
 * gives the order in which buckets are visited around a target. Methods that take a router id go
 * through bucket_index first; it has no bucket for the local router, which therefore never enters
 * the table.
 */
#include "korvalen-core/netdb/routing_table.hpp"

#include "korvalen-base/log/log.hpp"

namespace korvalen_core::netdb {

namespace {
constexpr std::string_view kTarget = "korvalen::netdb::routing-table";
}

// Visits each bucket once, nearest first: the top bit of the distance, its other set bits
// downwards, then the unset bits upwards. A distance of 5 (binary 101) gives 2, 0, 1, 3, 4 and so
// on.
std::optional<std::size_t> ClosestBucketsIter::next() {
  switch (phase_) {
    case Phase::Start:
      index_ = distance_.is_zero() ? 0 : distance_.highest_bit();
      produced_zero_ = index_ == 0;
      phase_ = Phase::ZoomIn;
      return index_;
    case Phase::ZoomIn:
      while (index_ > 0) {
        --index_;
        if (distance_.bit(index_)) {
          if (index_ == 0) produced_zero_ = true;
          return index_;
        }
      }
      phase_ = Phase::ZoomOut;
      // Bucket 0 is given here if its bit is unset, because ZoomOut raises the index before its
      // first test and would miss it.
      if (!produced_zero_) {
        produced_zero_ = true;
        return std::size_t{0};
      }
      [[fallthrough]];
    case Phase::ZoomOut:
      while (index_ + 1 < kNumBuckets) {
        ++index_;
        if (!distance_.bit(index_)) return index_;
      }
      phase_ = Phase::Done;
      [[fallthrough]];
    case Phase::Done:
      return std::nullopt;
  }
  return std::nullopt;
}

RoutingTable::RoutingTable(primitives::RouterId local)
    : local_id_(std::move(local)), local_key_(key_bytes_of(local_id_)), buckets_(kNumBuckets) {}

// Keys that differ only in their last bit share bucket 0; keys that differ in their first bit meet
// in bucket 255.
std::optional<std::size_t> RoutingTable::bucket_index(const KeyBytes& key) const noexcept {
  const auto distance = Distance::between(local_key_, key);
  if (distance.is_zero()) return std::nullopt;
  return distance.highest_bit();
}

void RoutingTable::add_router(const primitives::RouterId& router_id) {
  KLOG_TRACE(kTarget, "add router", KV("router_id", router_id));
  const auto key = key_bytes_of(router_id);
  const auto index = bucket_index(key);
  if (!index) {
    KLOG_WARN(kTarget, "tried to add local router to routing table");
    return;
  }
  // A refused insert is only traced, so callers cannot tell that the router was left out.
  if (!buckets_[*index].try_insert(router_id, key)) {
    KLOG_TRACE(kTarget, "failed to add floodfill to routing table", KV("router_id", router_id));
  }
}

void RoutingTable::adjust_score(const primitives::RouterId& router_id, std::int64_t delta) {
  const auto key = key_bytes_of(router_id);
  const auto index = bucket_index(key);
  if (!index) return;
  buckets_[*index].adjust_score(router_id, key, delta);
}

bool RoutingTable::remove_router(const primitives::RouterId& router_id) {
  const auto key = key_bytes_of(router_id);
  const auto index = bucket_index(key);
  return index && buckets_[*index].remove(key);
}

std::vector<primitives::RouterId> RoutingTable::closest(const DhtKey& target, std::size_t n) const {
  std::vector<primitives::RouterId> out;
  walk(target, n, out, [](const primitives::RouterId&) { return false; });
  return out;
}

std::size_t RoutingTable::num_routers() const noexcept {
  std::size_t total = 0;
  for (const auto& bucket : buckets_) total += bucket.size();
  return total;
}

// Gives nothing both for the local router and for one that is not in its bucket.
std::optional<std::int64_t> RoutingTable::score(const primitives::RouterId& router_id) const {
  const auto key = key_bytes_of(router_id);
  const auto index = bucket_index(key);
  if (!index) return std::nullopt;
  for (const auto& entry : buckets_[*index].entries()) {
    if (entry.key == key) return entry.score;
  }
  return std::nullopt;
}

}  // namespace korvalen_core::netdb
