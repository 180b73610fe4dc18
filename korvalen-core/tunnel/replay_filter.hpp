#pragma once
// ReplayFilter: the 32-byte keys of messages seen within a window (10 minutes by default), so
// that a repeat is dropped. Memory is bounded: past `capacity` keys the oldest is forgotten
// first. Keys are hashed with a random per-filter key, so senders cannot aim at one bucket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_set>

#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel {

class ReplayFilter {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Duration = korvalen_base::task::Duration;

  static constexpr Duration kDefaultWindow = std::chrono::minutes(10);
  // About 1 MiB: a key costs its order entry and its set node, roughly 128 bytes together.
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit ReplayFilter(std::span<const std::uint8_t, 16> hash_key, Duration window = kDefaultWindow,
                        std::size_t capacity = kDefaultCapacity);

  // True when `key` was recorded less than one window before `now`.
  bool contains(std::span<const std::uint8_t, 32> key, Duration now);
  // Records `key` seen at `now`; false when it was already there (a replay).
  bool insert(std::span<const std::uint8_t, 32> key, Duration now);

  std::size_t len() const noexcept { return order_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Hasher {
    crypto::SipHash hash;
    std::size_t operator()(const Key& key) const noexcept { return static_cast<std::size_t>(hash.hash(key)); }
  };
  struct Seen {
    Key key;
    Duration at;
  };

  void forget_expired(Duration now);

  Duration window_;
  std::size_t capacity_;
  std::deque<Seen> order_;
  std::unordered_set<Key, Hasher> keys_;
};

// At most `per_second` events in every one-second window, counted from the window's first.
class RateLimit {
 public:
  explicit RateLimit(std::size_t per_second) : per_second_(per_second) {}
  // True when one more event fits; a clock that went back starts a new window.
  bool allow(korvalen_base::task::Duration now) noexcept;

 private:
  std::size_t per_second_;
  korvalen_base::task::Duration window_start_{0};
  std::size_t used_ = 0;
  bool started_ = false;
};

}  // namespace korvalen_core::tunnel
