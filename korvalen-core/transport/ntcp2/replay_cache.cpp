#include "korvalen-core/transport/ntcp2/replay_cache.hpp"

namespace korvalen_core::transport::ntcp2 {

namespace {
std::array<std::uint8_t, 16> random_seed(crypto::RandomFill fill) {
  std::array<std::uint8_t, 16> seed;
  fill(seed);
  return seed;
}
}  // namespace

ReplayCache::ReplayCache(std::size_t capacity, korvalen_util::task::Duration window, crypto::RandomFill fill)
    : hash_(random_seed(fill)), keys_(16, KeyHash{&hash_}), capacity_(capacity == 0 ? 1 : capacity), window_(window) {}

bool ReplayCache::insert(const Key& key, korvalen_util::task::Duration now) {
  std::lock_guard guard(mutex_);
  while (!order_.empty() && (order_.size() >= capacity_ || now - order_.front().seen > window_)) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
  if (!keys_.insert(key).second) return false;
  order_.push_back(Entry{key, now});
  return true;
}

std::size_t ReplayCache::len() const {
  std::lock_guard guard(mutex_);
  return order_.size();
}

}  // namespace korvalen_core::transport::ntcp2
