/*
 * Keeps keys in a seeded hash set for lookup and in a queue, in recording order, for removal by
 * age or capacity.
 */
#include "korvalen-core/destination/session/replay_filter.hpp"

namespace korvalen_core::destination::session {

namespace {
std::array<std::uint8_t, 16> random_seed(crypto::RandomFill fill) {
  std::array<std::uint8_t, 16> seed;
  fill(seed);
  return seed;
}
}  // namespace

// Capacity 0 becomes 1, since with 0 the eviction loop in `record` would read the front of an
// empty queue.
EphemeralKeyFilter::EphemeralKeyFilter(std::size_t capacity, Duration window, crypto::RandomFill fill)
    : hash_(random_seed(fill)), keys_(16, KeyHash{&hash_}), capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

void EphemeralKeyFilter::expire(Duration now) {
  // With a window of 10, a key recorded at 5 stays at 15 and goes at 16.
  while (!order_.empty() && now - order_.front().seen > window_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool EphemeralKeyFilter::contains(const Key& key, Duration now) {
  expire(now);
  return keys_.contains(key);
}

void EphemeralKeyFilter::record(const Key& key, Duration now) {
  expire(now);
  // A key still held keeps its first time and queue place, so repeats do not prolong it.
  if (!keys_.insert(key).second) return;
  while (order_.size() >= capacity_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, now});
}

}  // namespace korvalen_core::destination::session
