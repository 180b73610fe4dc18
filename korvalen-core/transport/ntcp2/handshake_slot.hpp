#pragma once
// The hold of one inbound handshake on its slot. While the connection has sent nothing it can be
// evicted, when every slot is taken, to make room for a newer connection: idle holders from many
// sources then cannot keep a valid peer waiting until the first-byte deadline frees a slot. Once
// a byte has come, the handshake keeps its slot to its end. The handshake task marks the first
// byte; the transport evicts and wakes the task, which then ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::transport::ntcp2 {

class HandshakeSlot {
 public:
  // The first byte came. False when the slot was evicted before.
  bool mark_heard() noexcept {
    auto expected = kSilent;
    return state_.compare_exchange_strong(expected, kHeard, std::memory_order_acq_rel) || expected == kHeard;
  }

  // True when the handshake had sent nothing and is now told to end.
  bool evict() {
    auto expected = kSilent;
    if (!state_.compare_exchange_strong(expected, kEvicted, std::memory_order_acq_rel)) return false;
    korvalen_base::task::Waker waker;
    {
      std::lock_guard lock(mutex_);
      waker = waker_.take();
    }
    waker.wake();
    return true;
  }

  bool evicted() const noexcept { return state_.load(std::memory_order_acquire) == kEvicted; }
  bool silent() const noexcept { return state_.load(std::memory_order_acquire) == kSilent; }

  // The task to wake on eviction; cleared when the handshake ends.
  void register_waker(const korvalen_base::task::Waker& waker) {
    korvalen_base::task::Waker replaced;
    std::lock_guard lock(mutex_);
    replaced = waker_.replace(waker);
  }
  void clear_waker() {
    korvalen_base::task::Waker released;
    std::lock_guard lock(mutex_);
    released = waker_.take();
  }

 private:
  static constexpr std::uint8_t kSilent = 0;
  static constexpr std::uint8_t kHeard = 1;
  static constexpr std::uint8_t kEvicted = 2;

  std::atomic<std::uint8_t> state_{kSilent};
  std::mutex mutex_;
  korvalen_base::task::WakerSlot waker_;
};

}  // namespace korvalen_core::transport::ntcp2
