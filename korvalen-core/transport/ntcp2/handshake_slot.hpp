#pragma once
// The hold of one inbound handshake on its slot. Until the connection has delivered its whole
// first message it can be evicted, when every slot is taken, to make room for a newer
// connection: an honest initiator sends that message in one go, so a connection that has sent
// nothing or only part of it is no better than an idle one, and holders that trickle bytes from
// many sources cannot keep a valid peer waiting until their read deadlines free a slot. Once the
// first message is complete, the handshake keeps its slot to its end. The handshake task marks
// the completion; the transport evicts and wakes the task, which then ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "korvalen-base/task/waker.hpp"

namespace korvalen_core::transport::ntcp2 {

class HandshakeSlot {
 public:
  // The whole first message came. False when the slot was evicted before.
  bool mark_complete() noexcept {
    auto expected = kIncomplete;
    return state_.compare_exchange_strong(expected, kComplete, std::memory_order_acq_rel) || expected == kComplete;
  }

  // True when the handshake had not completed its first message and is now told to end.
  bool evict() {
    auto expected = kIncomplete;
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
  bool incomplete() const noexcept { return state_.load(std::memory_order_acquire) == kIncomplete; }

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
  static constexpr std::uint8_t kIncomplete = 0;
  static constexpr std::uint8_t kComplete = 1;
  static constexpr std::uint8_t kEvicted = 2;

  std::atomic<std::uint8_t> state_{kIncomplete};
  std::mutex mutex_;
  korvalen_base::task::WakerSlot waker_;
};

}  // namespace korvalen_core::transport::ntcp2
