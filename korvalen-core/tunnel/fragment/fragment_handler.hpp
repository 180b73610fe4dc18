#pragma once
// TunnelFragmentHandler: reassembly of fragmented messages at one tunnel endpoint, keyed by the
// message id of their fragments. A message completes when its first fragment and the follow-on
// fragments numbered exactly 1 to the last one are all present; it is then assembled in
// fragment order and parsed as a standard-header I2NP message. Partial messages expire 45
// seconds after their entry was created; at most 32 of them and 256 KiB of their fragments are
// kept, and over either cap the oldest goes. A follow-on fragment numbered 0, or numbered above
// the message's known last fragment, drops the partial message it names.
//
// The handler writes no log lines; it counts what it drops (`take_dropped`) for its endpoint's
// metrics.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel {

inline constexpr std::chrono::seconds kFragmentExpiry{45};
inline constexpr std::size_t kMaxPartialMessages = 32;
inline constexpr std::size_t kMaxPartialBytes = 256 * 1024;

using CompletedMessage = std::pair<i2np::Message, i2np::tunnel::OwnedDeliveryInstructions>;

template <class R>
class TunnelFragmentHandler {
 public:
  TunnelFragmentHandler() = default;

  std::optional<CompletedMessage> first_fragment(std::uint32_t message_id,
                                                 const i2np::tunnel::TunnelDeliveryInstructions& instructions,
                                                 std::span<const std::uint8_t> bytes) {
    auto& entry = lookup(message_id);
    if (entry.first_fragment) release(entry, entry.first_fragment->size());
    entry.first_fragment.emplace(bytes.begin(), bytes.end());
    account(entry, bytes.size());
    entry.delivery_instructions = i2np::tunnel::OwnedDeliveryInstructions::from_borrowed(instructions);
    return after_store(message_id);
  }

  std::optional<CompletedMessage> middle_fragment(std::uint32_t message_id, std::uint8_t number,
                                                  std::span<const std::uint8_t> bytes) {
    return follow_on(message_id, number, bytes, false);
  }

  std::optional<CompletedMessage> last_fragment(std::uint32_t message_id, std::uint8_t number,
                                                std::span<const std::uint8_t> bytes) {
    return follow_on(message_id, number, bytes, true);
  }

  // The expiry sweep. Never completes; once entries are waiting, the timer of the next expiry
  // is registered with the caller's waker.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      if (timer_) {
        if (timer_->poll(cx).is_pending()) return korvalen_base::task::Pending;
        timer_.reset();
      }
      drop_stale_front();
      if (queue_.empty()) return korvalen_base::task::Pending;
      auto& oldest = messages_.at(queue_.front().message_id);
      const auto age = oldest.created.elapsed();
      if (age >= kFragmentExpiry) {
        remove(queue_.front().message_id);
        ++dropped_;
        queue_.pop_front();
        continue;
      }
      timer_.emplace(R::timer(std::chrono::duration_cast<korvalen_base::task::Duration>(kFragmentExpiry) - age));
    }
  }

  // Partial messages and fragments dropped since the last call.
  std::size_t take_dropped() noexcept { return std::exchange(dropped_, 0); }

  std::size_t partial_messages() const noexcept { return messages_.size(); }
  std::size_t stored_bytes() const noexcept { return stored_bytes_; }
  std::size_t queued_ids() const noexcept { return queue_.size(); }

 private:
  struct FragmentedMessage {
    std::optional<std::vector<std::uint8_t>> first_fragment;
    std::optional<i2np::tunnel::OwnedDeliveryInstructions> delivery_instructions;
    std::map<std::uint8_t, std::vector<std::uint8_t>> fragments;
    std::optional<std::uint8_t> last_fragment;
    std::size_t stored_bytes = 0;
    std::uint64_t sequence = 0;
    typename R::Instant created;
  };
  struct Queued {
    std::uint32_t message_id;
    std::uint64_t sequence;
  };

  std::optional<CompletedMessage> follow_on(std::uint32_t message_id, std::uint8_t number,
                                            std::span<const std::uint8_t> bytes, bool last) {
    if (number == 0) {
      // No follow-on fragment carries number 0: whatever was collected under this id is suspect.
      if (messages_.contains(message_id)) remove(message_id);
      ++dropped_;
      return std::nullopt;
    }
    auto& entry = lookup(message_id);
    auto [slot, inserted] = entry.fragments.try_emplace(number);
    if (!inserted) release(entry, slot->second.size());
    slot->second.assign(bytes.begin(), bytes.end());
    account(entry, bytes.size());
    if (last) entry.last_fragment = number;
    if (entry.last_fragment && entry.fragments.rbegin()->first > *entry.last_fragment) {
      remove(message_id);
      ++dropped_;
      return std::nullopt;
    }
    return after_store(message_id);
  }

  FragmentedMessage& lookup(std::uint32_t message_id) {
    auto found = messages_.find(message_id);
    if (found != messages_.end()) return found->second;
    if (messages_.size() >= kMaxPartialMessages) evict_oldest();
    const std::uint64_t sequence = next_sequence_++;
    auto& entry = messages_[message_id];
    entry.sequence = sequence;
    entry.created = R::now();
    queue_.push_back(Queued{message_id, sequence});
    // Completed ids stay queued until the sweep passes them; keep the queue near the live count.
    if (queue_.size() > 2 * kMaxPartialMessages + 8) compact_queue();
    return entry;
  }

  void account(FragmentedMessage& entry, std::size_t len) noexcept {
    entry.stored_bytes += len;
    stored_bytes_ += len;
  }
  void release(FragmentedMessage& entry, std::size_t len) noexcept {
    entry.stored_bytes -= len;
    stored_bytes_ -= len;
  }

  std::optional<CompletedMessage> after_store(std::uint32_t message_id) {
    while (stored_bytes_ > kMaxPartialBytes && !messages_.empty()) evict_oldest();
    auto found = messages_.find(message_id);
    if (found == messages_.end()) return std::nullopt;  // evicted with the oldest
    auto& entry = found->second;
    if (!entry.first_fragment || !entry.delivery_instructions || !entry.last_fragment) return std::nullopt;
    const std::size_t last = *entry.last_fragment;
    // Numbers are distinct and none lies above `last` or is 0, so the count shows 1..last.
    if (entry.fragments.size() != last) return std::nullopt;

    FragmentedMessage complete = std::move(entry);
    stored_bytes_ -= complete.stored_bytes;
    messages_.erase(found);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(complete.stored_bytes);
    bytes.insert(bytes.end(), complete.first_fragment->begin(), complete.first_fragment->end());
    for (const auto& [number, data] : complete.fragments) bytes.insert(bytes.end(), data.begin(), data.end());
    auto message = i2np::Message::parse_standard(bytes);
    if (!message) {
      ++dropped_;
      return std::nullopt;
    }
    return CompletedMessage{std::move(*message), *complete.delivery_instructions};
  }

  void remove(std::uint32_t message_id) {
    auto found = messages_.find(message_id);
    if (found == messages_.end()) return;
    stored_bytes_ -= found->second.stored_bytes;
    messages_.erase(found);
  }

  void evict_oldest() {
    drop_stale_front();
    if (queue_.empty()) return;
    remove(queue_.front().message_id);
    queue_.pop_front();
    ++dropped_;
  }

  bool live(const Queued& queued) const {
    auto found = messages_.find(queued.message_id);
    return found != messages_.end() && found->second.sequence == queued.sequence;
  }

  void drop_stale_front() {
    while (!queue_.empty() && !live(queue_.front())) queue_.pop_front();
  }

  void compact_queue() {
    std::deque<Queued> kept;
    for (const auto& queued : queue_) {
      if (live(queued)) kept.push_back(queued);
    }
    queue_ = std::move(kept);
  }

  std::unordered_map<std::uint32_t, FragmentedMessage> messages_;
  std::deque<Queued> queue_;
  std::optional<typename R::Timer> timer_;
  std::uint64_t next_sequence_ = 0;
  std::size_t stored_bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace korvalen_core::tunnel
