#pragma once
// Recently seen SessionRequest ephemeral keys, so that a recorded first message replayed on a
// new connection is refused. Bounded: the oldest entries go first, and entries older than the
// clock-skew window (after which the message's timestamp refuses it anyway) are dropped.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_core::transport::ntcp2 {

class ReplayCache {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // The table's hash key is drawn from `fill` (the runtime's random source).
  ReplayCache(std::size_t capacity, korvalen_util::task::Duration window, crypto::RandomFill fill);

  // True when the key is new (and remembers it); false for a replay.
  bool insert(const Key& key, korvalen_util::task::Duration now);
  std::size_t len() const;

 private:
  // Keyed with a random seed: peers choose the keys, so they must not choose the buckets.
  struct KeyHash {
    const crypto::SipHash* hash;
    std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(hash->hash(k)); }
  };
  struct Entry {
    Key key;
    korvalen_util::task::Duration seen;
  };

  crypto::SipHash hash_;
  mutable std::mutex mutex_;
  std::deque<Entry> order_;
  std::unordered_set<Key, KeyHash> keys_;
  std::size_t capacity_;
  korvalen_util::task::Duration window_;
};

}  // namespace korvalen_core::transport::ntcp2
