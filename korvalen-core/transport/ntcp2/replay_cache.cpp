/*
 * Puts one mutex around the table of recent keys, so that looking a key up and remembering it is a
 * single step and two connections can't both pass with it.
 */
#include "korvalen-core/transport/ntcp2/replay_cache.hpp"

namespace korvalen_core::transport::ntcp2 {

ReplayCache::ReplayCache(std::size_t capacity, korvalen_base::task::Duration window, crypto::RandomFill fill)
    : keys_(capacity, window, fill) {}

bool ReplayCache::insert(const Key& key, korvalen_base::task::Duration now) {
  std::lock_guard guard(mutex_);
  return keys_.record(key, now);
}

std::size_t ReplayCache::len() const {
  std::lock_guard guard(mutex_);
  return keys_.size();
}

}  // namespace korvalen_core::transport::ntcp2
