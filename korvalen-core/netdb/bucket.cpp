/*
 * Keeps a bounded list of scored routers, identified by key alone. Scores changed through
 * adjust_score decide whether try_insert may replace an entry once the bucket is full.
 */
#include "korvalen-core/netdb/bucket.hpp"

#include "korvalen-base/log/log.hpp"

namespace korvalen_core::netdb {

namespace {
constexpr std::string_view kTarget = "korvalen::netdb::k-bucket";
}

bool KBucket::try_insert(const primitives::RouterId& router_id, const KeyBytes& key) {
  BucketEntry* lowest = nullptr;
  for (auto& entry : entries_) {
    if (entry.key == key) return true;
    // The strict comparison lets the earliest entry win a tie: with scores 0, -2, -2 the second is
    // replaced.
    if (!lowest || entry.score < lowest->score) lowest = &entry;
  }
  if (entries_.size() < kBucketSize) {
    entries_.push_back(BucketEntry{router_id, key, 0});
    return true;
  }
  // The bucket is full here, so lowest is set.
  if (lowest->score >= 0) return false;
  KLOG_TRACE(kTarget, "evicting floodfill", KV("old_floodfill", lowest->router_id), KV("score", lowest->score),
             KV("new_floodfill", router_id));
  *lowest = BucketEntry{router_id, key, 0};
  return true;
}

void KBucket::adjust_score(const primitives::RouterId& router_id, const KeyBytes& key, std::int64_t delta) {
  for (auto& entry : entries_) {
    if (entry.key != key) continue;
    entry.score += delta;
    KLOG_TRACE(kTarget, "router score adjusted", KV("score", entry.score));
    // try_insert never adds a key twice, so the first match is the only one.
    return;
  }
  KLOG_DEBUG(kTarget, "cannot adjust score, router doesn't exist in the k-bucket", KV("router_id", router_id));
}

bool KBucket::remove(const KeyBytes& key) {
  return std::erase_if(entries_, [&](const BucketEntry& entry) { return entry.key == key; }) > 0;
}

}  // namespace korvalen_core::netdb
