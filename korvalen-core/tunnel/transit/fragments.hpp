#pragma once
// Reassembly of fragmented messages at a transit outbound endpoint, keyed by message id. What
// a tunnel's creator can make us hold is capped: partial messages live 45 seconds, at most
// 64 of them and 256 KiB of fragments per tunnel; past a cap the oldest partial message goes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_core::tunnel::transit {

using korvalen_util::task::Duration;

struct ReassemblyLimits {
  Duration lifetime = std::chrono::seconds(45);
  std::size_t max_messages = 64;
  std::size_t max_bytes = 256 * 1024;
};

struct AssembledMessage {
  i2np::tunnel::OwnedDeliveryInstructions delivery;
  std::vector<std::uint8_t> bytes;  // the message in its standard form
};

class FragmentAssembler {
 public:
  explicit FragmentAssembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Each returns the message once its last missing fragment arrived. `now` is monotonic.
  std::optional<AssembledMessage> first_fragment(std::uint32_t message_id,
                                                 const i2np::tunnel::TunnelDeliveryInstructions& delivery,
                                                 std::span<const std::uint8_t> bytes, Duration now);
  std::optional<AssembledMessage> middle_fragment(std::uint32_t message_id, std::uint8_t number,
                                                  std::span<const std::uint8_t> bytes, Duration now);
  std::optional<AssembledMessage> last_fragment(std::uint32_t message_id, std::uint8_t number,
                                                std::span<const std::uint8_t> bytes, Duration now);

  // Forgets partial messages older than the lifetime.
  void sweep(Duration now);

  std::size_t len() const noexcept { return partial_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }
  // Partial messages dropped for a cap, a clash or their age since the last call.
  std::size_t take_dropped() noexcept { return std::exchange(dropped_, 0); }

 private:
  static constexpr std::size_t kMaxFragments = i2np::tunnel::kMaxFollowOnFragments + 1;

  struct Partial {
    Duration created{0};
    std::optional<i2np::tunnel::OwnedDeliveryInstructions> delivery;
    std::array<std::vector<std::uint8_t>, kMaxFragments> fragments;
    std::array<bool, kMaxFragments> present{};
    std::optional<std::size_t> last;  // number of the last fragment
    std::size_t bytes = 0;
  };

  std::optional<AssembledMessage> add(std::uint32_t message_id, std::size_t number, bool is_last,
                                      std::optional<i2np::tunnel::OwnedDeliveryInstructions> delivery,
                                      std::span<const std::uint8_t> bytes, Duration now);
  std::optional<AssembledMessage> complete_if_whole(std::map<std::uint32_t, Partial>::iterator it);
  void erase(std::map<std::uint32_t, Partial>::iterator it, bool dropped);
  void make_room(std::size_t incoming);

  ReassemblyLimits limits_;
  std::map<std::uint32_t, Partial> partial_;
  std::deque<std::pair<Duration, std::uint32_t>> order_;  // creation order, may hold stale ids
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace korvalen_core::tunnel::transit
