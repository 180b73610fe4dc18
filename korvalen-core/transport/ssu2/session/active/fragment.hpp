#pragma once
// Reassembly of I2NP messages that arrive cut into a first fragment (number 0, with the message
// type and expiration) and follow-on fragments (1, 2, ..., the last one marked), in any order.
//
// A message completes only when exactly the numbers 0..n-1 are there, n being one more than the
// marked last number. Fragments that cannot belong to such a message (a follow-on numbered 0,
// one above the marked last, a second and different last, a message longer than the largest
// payload) drop their whole entry. Everything is bounded: a number of partial messages and
// their total bytes, over which the oldest partial message goes first.
//
// Times are the caller's monotonic clock, so the simulated runtime's virtual time decides.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::transport::ssu2 {

struct FragmentLimits {
  std::size_t max_partial_messages = 64;
  std::size_t max_total_bytes = 1024 * 1024;
  // The payload of a reassembled message.
  std::size_t max_message_len = 65535;
};

// What the handler threw away, for counting.
struct FragmentStats {
  std::uint64_t completed = 0;
  std::uint64_t refused = 0;   // entries dropped for inconsistent numbers or their size
  std::uint64_t evicted = 0;   // oldest entries dropped to stay within the limits
  std::uint64_t expired = 0;   // entries removed by `expire`
};

class FragmentHandler {
 public:
  using Duration = korvalen_base::task::Duration;
  static constexpr Duration kMaxAge = std::chrono::seconds(30);

  explicit FragmentHandler(FragmentLimits limits = {}) : limits_(limits) {}

  std::optional<i2np::Message> first_fragment(i2np::MessageType message_type, std::uint32_t message_id,
                                              std::uint32_t expiration, std::span<const std::uint8_t> fragment,
                                              Duration now);
  std::optional<i2np::Message> follow_on_fragment(std::uint32_t message_id, std::uint8_t fragment_num, bool last,
                                                  std::span<const std::uint8_t> fragment, Duration now);

  // Removes the entries made `max_age` or longer before `now`; returns how many went.
  std::size_t expire(Duration now, Duration max_age = kMaxAge);

  std::size_t len() const noexcept { return entries_.size(); }
  std::size_t total_bytes() const noexcept { return total_bytes_; }
  const FragmentStats& stats() const noexcept { return stats_; }

 private:
  struct Entry {
    std::uint32_t message_id = 0;
    Duration created{};
    std::optional<std::size_t> num_fragments;
    std::optional<i2np::MessageType> message_type;
    std::uint32_t expiration = 0;
    std::map<std::uint8_t, std::vector<std::uint8_t>> fragments;
    std::size_t bytes = 0;
  };

  // Entries stay in arrival order, so the front is the oldest.
  std::size_t find_or_create(std::uint32_t message_id, Duration now);
  std::optional<std::size_t> find(std::uint32_t message_id) const noexcept;
  // Stores the bytes under `fragment_num`; false (the entry is gone) when the message would
  // grow past the largest payload. May evict older entries; returns the entry's new index.
  std::optional<std::size_t> store(std::size_t index, std::uint8_t fragment_num, std::span<const std::uint8_t> fragment);
  std::optional<i2np::Message> complete_if_whole(std::size_t index);
  void remove(std::size_t index) noexcept;

  FragmentLimits limits_;
  std::vector<Entry> entries_;
  std::size_t total_bytes_ = 0;
  FragmentStats stats_;
};

}  // namespace korvalen_core::transport::ssu2
