/*
 * Collects the fragments of each message until all have arrived, then returns them joined in
 * number order. The three entry points feed one routine, which expires old entries, makes room,
 * stores the fragment and tests for completion. The map holds the partial messages and a running
 * byte total covers them all. A queue of creation times finds the oldest; its entries can outlive
 * their message, so each is checked against the map before use. Times passed in must not go
 * backwards, because expiry stops at the first young entry.
 */
#include "korvalen-core/tunnel/transit/fragments.hpp"

#include <utility>

namespace korvalen_core::tunnel::transit {

// Fragment 0 is the one that brings delivery instructions; they are turned into an owned form
// because they must outlast this call.
std::optional<AssembledMessage> FragmentAssembler::first_fragment(
    std::uint32_t message_id, const i2np::tunnel::TunnelDeliveryInstructions& delivery,
    std::span<const std::uint8_t> bytes, Duration now) {
  return add(message_id, 0, false, i2np::tunnel::OwnedDeliveryInstructions::from_borrowed(delivery), bytes, now);
}

std::optional<AssembledMessage> FragmentAssembler::middle_fragment(std::uint32_t message_id, std::uint8_t number,
                                                                   std::span<const std::uint8_t> bytes, Duration now) {
  return add(message_id, number, false, std::nullopt, bytes, now);
}

// The number also fixes the message's size: a last fragment numbered 3 means four fragments, 0 to
// 3.
std::optional<AssembledMessage> FragmentAssembler::last_fragment(std::uint32_t message_id, std::uint8_t number,
                                                                 std::span<const std::uint8_t> bytes, Duration now) {
  return add(message_id, number, true, std::nullopt, bytes, now);
}

// The byte count is taken off before the entry goes, since `it` is dead afterwards. The queue
// entry stays behind as stale.
void FragmentAssembler::erase(std::map<std::uint32_t, Partial>::iterator it, bool dropped) {
  bytes_ -= it->second.bytes;
  partial_.erase(it);
  if (dropped) ++dropped_;
}

void FragmentAssembler::make_room(std::size_t incoming) {
  // With the default cap and 64 messages held, a new one pushes out the oldest. Stale entries are
  // popped on the way and free nothing.
  while (!order_.empty() && (partial_.size() >= limits_.max_messages || bytes_ + incoming > limits_.max_bytes)) {
    auto [created, id] = order_.front();
    order_.pop_front();
    auto it = partial_.find(id);
    // An id can be used again: if message 7 began at 10 s, finished, and began anew at 20 s, the
    // 10 s entry must not remove the newer one.
    if (it != partial_.end() && it->second.created == created) erase(it, true);
  }
}

void FragmentAssembler::sweep(Duration now) {
  while (!order_.empty() && now - order_.front().first >= limits_.lifetime) {
    auto [created, id] = order_.front();
    order_.pop_front();
    auto it = partial_.find(id);
    if (it != partial_.end() && it->second.created == created) erase(it, true);
  }
  // Finished messages leave their entries queued until they age out, so many quick messages would
  // swell the queue. With the default cap, stale entries are cleared once it passes 144.
  if (order_.size() > 2 * limits_.max_messages + 16) {
    std::erase_if(order_, [this](const auto& entry) {
      auto it = partial_.find(entry.second);
      return it == partial_.end() || it->second.created != entry.first;
    });
  }
}

std::optional<AssembledMessage> FragmentAssembler::add(std::uint32_t message_id, std::size_t number, bool is_last,
                                                       std::optional<i2np::tunnel::OwnedDeliveryInstructions> delivery,
                                                       std::span<const std::uint8_t> bytes, Duration now) {
  // Such a fragment is ignored without touching its message or the drop count. The number check
  // also guards the array indexing below.
  if (number >= kMaxFragments || bytes.size() > limits_.max_bytes) return std::nullopt;
  sweep(now);
  auto it = partial_.find(message_id);
  if (it == partial_.end()) {
    // Room is made before the insertion, so the new message cannot be evicted by its own arrival.
    make_room(bytes.size());
    it = partial_.emplace(message_id, Partial{}).first;
    it->second.created = now;
    order_.emplace_back(now, message_id);
  } else if (bytes_ + bytes.size() > limits_.max_bytes) {
    // Here the message at hand goes, not the oldest. Evicting by age could remove this very entry
    // and leave `it` dangling.
    erase(it, true);
    return std::nullopt;
  }
  Partial& partial = it->second;
  // A repeated fragment, or a last fragment that contradicts what arrived: the message is lost.
  const bool clash = partial.present[number] || (is_last && partial.last) ||
                     (is_last && [&] {
                       // Looks for a fragment beyond the claimed end: with 5 already held, a last
                       // fragment numbered 3 is a clash.
                       for (std::size_t i = number + 1; i < kMaxFragments; ++i) {
                         if (partial.present[i]) return true;
                       }
                       return false;
                     }()) ||
                     (partial.last && number > *partial.last);
  if (clash) {
    erase(it, true);
    return std::nullopt;
  }
  partial.fragments[number].assign(bytes.begin(), bytes.end());
  partial.present[number] = true;
  partial.bytes += bytes.size();
  bytes_ += bytes.size();
  if (delivery) partial.delivery = std::move(delivery);
  if (is_last) partial.last = number;
  // Fragments may come in any order, so any of them can be the one that completes the message.
  return complete_if_whole(it);
}

std::optional<AssembledMessage> FragmentAssembler::complete_if_whole(std::map<std::uint32_t, Partial>::iterator it) {
  Partial& partial = it->second;
  if (!partial.last || !partial.delivery) return std::nullopt;
  for (std::size_t i = 0; i <= *partial.last; ++i) {
    if (!partial.present[i]) return std::nullopt;
  }
  AssembledMessage out{*partial.delivery, {}};
  out.bytes.reserve(partial.bytes);
  for (std::size_t i = 0; i <= *partial.last; ++i) {
    out.bytes.insert(out.bytes.end(), partial.fragments[i].begin(), partial.fragments[i].end());
  }
  // Must follow the copying, as `partial` refers into the erased entry. Completion is not counted
  // as a drop.
  erase(it, false);
  return out;
}

}  // namespace korvalen_core::tunnel::transit
