/*
 * Keeps a queue in order of arrival and a hash set of the same keys, so lookups are quick and the
 * oldest key is at hand. Both must change together. A separate counter limits events per second,
 * and callers supply the time throughout.
 */
#include "korvalen-core/tunnel/replay_filter.hpp"

#include <algorithm>

namespace korvalen_core::tunnel {

namespace {
ReplayFilter::Key to_key(std::span<const std::uint8_t, 32> bytes) {
  ReplayFilter::Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}
}  // namespace

// At least one slot, or `insert` would evict from an empty queue.
ReplayFilter::ReplayFilter(std::span<const std::uint8_t, 16> hash_key, Duration window, std::size_t capacity)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)), keys_(0, Hasher{crypto::SipHash(hash_key)}) {
  keys_.reserve(capacity_);
}

void ReplayFilter::forget_expired(Duration now) {
  // With a 600 s window, a key seen at 5 s goes at 605 s.
  while (!order_.empty() && now >= order_.front().at && now - order_.front().at >= window_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool ReplayFilter::contains(std::span<const std::uint8_t, 32> key, Duration now) {
  forget_expired(now);
  return keys_.contains(to_key(key));
}

bool ReplayFilter::insert(std::span<const std::uint8_t, 32> key, Duration now) {
  forget_expired(now);
  auto k = to_key(key);
  // A repeat does not renew the first sighting's time.
  if (keys_.contains(k)) return false;
  while (order_.size() >= capacity_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
  keys_.insert(k);
  order_.push_back(Seen{k, now});
  return true;
}

bool RateLimit::allow(korvalen_base::task::Duration now) noexcept {
  if (!started_ || now < window_start_ || now - window_start_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_second_) return false;
  ++used_;
  return true;
}

}  // namespace korvalen_core::tunnel
