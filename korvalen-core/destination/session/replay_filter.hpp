#pragma once
// The decoded ephemeral keys of NewSessions that authenticated, each remembered for a window:
// a NewSession is never opened twice. At most `capacity` keys are held; past that the oldest
// goes first. Keyed with a random seed, since remotes choose the keys.

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_core::destination::session {

class EphemeralKeyFilter {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Duration = korvalen_util::task::Duration;

  EphemeralKeyFilter(std::size_t capacity, Duration window, crypto::RandomFill fill);

  // `now` is any steady time that only grows.
  bool contains(const Key& key, Duration now);
  void record(const Key& key, Duration now);
  std::size_t size() const noexcept { return order_.size(); }

 private:
  struct KeyHash {
    const crypto::SipHash* hash;
    std::size_t operator()(const Key& k) const noexcept { return static_cast<std::size_t>(hash->hash(k)); }
  };
  struct Entry {
    Key key;
    Duration seen;
  };
  void expire(Duration now);

  crypto::SipHash hash_;
  std::deque<Entry> order_;
  std::unordered_set<Key, KeyHash> keys_;
  std::size_t capacity_;
  Duration window_;
};

}  // namespace korvalen_core::destination::session
