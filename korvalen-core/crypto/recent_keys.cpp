/*
 * Remembers keys in a hash set for lookup and in a queue for age, and the two must always hold the
 * same keys.
 */
#include "korvalen-core/crypto/recent_keys.hpp"

namespace korvalen_core::crypto {

namespace {
std::array<std::uint8_t, 16> random_seed(RandomFill fill) {
  std::array<std::uint8_t, 16> seed;
  fill(seed);
  return seed;
}
}  // namespace

RecentKeys::RecentKeys(std::size_t capacity, Duration window, RandomFill fill)
    : keys_(16, KeyHash{SipHash(random_seed(fill))}), capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

void RecentKeys::expire(Duration now) {
  // The front is the oldest entry as long as now never goes back. A key exactly window_ old is
  // still held.
  while (!order_.empty() && now - order_.front().seen > window_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool RecentKeys::contains(const Key& key, Duration now) {
  expire(now);
  return keys_.contains(key);
}

bool RecentKeys::record(const Key& key, Duration now) {
  expire(now);
  // A repeat does not renew the first sighting's time.
  if (keys_.contains(key)) return false;
  while (order_.size() >= capacity_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
  keys_.insert(key);
  order_.push_back(Entry{key, now});
  return true;
}

}  // namespace korvalen_core::crypto
