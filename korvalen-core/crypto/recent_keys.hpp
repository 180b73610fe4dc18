#pragma once
// Keys seen recently, each remembered for a window: the memory of replay checks on keys that a
// remote chooses (handshake ephemeral keys). Bounded: at most `capacity` keys, the oldest going
// first. The table is keyed with a random seed, so remotes cannot choose its buckets. Not
// synchronised; callers that share one wrap it in their own lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/siphash.hpp"

namespace korvalen_core::crypto {

class RecentKeys {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Duration = std::chrono::nanoseconds;

  // The table's hash key is drawn from `fill` (the runtime's random source).
  RecentKeys(std::size_t capacity, Duration window, RandomFill fill);

  // `now` is any steady time that only grows.
  bool contains(const Key& key, Duration now);
  // Remembers the key; true when it was not already held.
  bool record(const Key& key, Duration now);
  std::size_t size() const noexcept { return order_.size(); }

 private:
  // Holds its own copy of the keyed hash, so that the table stays sound when the object moves.
  struct KeyHash {
    SipHash hash;
    std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(hash.hash(k)); }
  };
  struct Entry {
    Key key;
    Duration seen;
  };
  void expire(Duration now);

  std::deque<Entry> order_;
  std::unordered_set<Key, KeyHash> keys_;
  std::size_t capacity_;
  Duration window_;
};

}  // namespace korvalen_core::crypto
