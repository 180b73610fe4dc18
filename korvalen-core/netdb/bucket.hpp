#pragma once
// KBucket: at most 20 routers of one distance range of a routing table, in insertion order, each
// with an in-memory score. A full bucket takes a newcomer only in place of its lowest-scored
// entry, and only when that score is below zero.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/netdb/routing_key.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kBucketSize = 20;

struct BucketEntry {
  primitives::RouterId router_id;
  KeyBytes key;
  std::int64_t score = 0;
};

class KBucket {
 public:
  KBucket() { entries_.reserve(kBucketSize); }

  // True when the router is present or was taken in.
  bool try_insert(const primitives::RouterId& router_id, const KeyBytes& key);
  void adjust_score(const primitives::RouterId& router_id, const KeyBytes& key, std::int64_t delta);
  // True when the router was present.
  bool remove(const KeyBytes& key);

  const std::vector<BucketEntry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<BucketEntry> entries_;
};

}  // namespace korvalen_core::netdb
