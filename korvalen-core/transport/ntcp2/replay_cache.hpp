#pragma once
// Recently seen SessionRequest ephemeral keys, so that a recorded first message replayed on a
// new connection is refused. Bounded: the oldest entries go first, and entries older than the
// clock-skew window (after which the message's timestamp refuses it anyway) are dropped.

#include <mutex>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/recent_keys.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ntcp2 {

class ReplayCache {
 public:
  using Key = crypto::RecentKeys::Key;

  // The table's hash key is drawn from `fill` (the runtime's random source).
  ReplayCache(std::size_t capacity, korvalen_base::task::Duration window, crypto::RandomFill fill);

  // True when the key is new (and remembers it); false for a replay.
  bool insert(const Key& key, korvalen_base::task::Duration now);
  std::size_t len() const;

 private:
  mutable std::mutex mutex_;
  crypto::RecentKeys keys_;
};

}  // namespace korvalen_core::transport::ntcp2
