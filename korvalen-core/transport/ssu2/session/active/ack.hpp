#pragma once
// The record of packet numbers an active session has received, and the Ack block it sends.
//
// The record covers at most the 512 packet numbers up to the highest one received; a jump
// forgets what falls below. Ack information walks it from the top: the highest number, the
// received run right below it, then alternating (missing, received) runs as byte pairs. A run
// longer than 255 goes on in a further pair whose other count is 0, so no lost packet is ever
// reported as received; at most 256 pairs are reported, the lowest ones dropped first.

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvalen-core/transport/ssu2/message/data_packet.hpp"

namespace korvalen_core::transport::ssu2 {

class AckManager {
 public:
  static constexpr std::uint32_t kWindow = 512;
  static constexpr std::size_t kMaxRanges = 256;

  // `zero_taken`: the peer's packet 0 was its SessionConfirmed, so the first registration counts
  // it as received. The responder's packet 0 is a Data packet of its own, which may arrive late
  // and must still be handled; the initiator's side records it only when it comes.
  explicit AckManager(bool zero_taken = true) noexcept : zero_taken_(zero_taken) {}

  // A packet whose blocks ask for an acknowledgement.
  void register_pkt(std::uint32_t pkt_num) noexcept;
  // A packet whose blocks do not; recorded the same way.
  void register_non_ack_eliciting_pkt(std::uint32_t pkt_num) noexcept { register_pkt(pkt_num); }

  // At most `max_ranges` pairs (capped at kMaxRanges), so the caller can fit the block into the
  // room its packet has left.
  AckInfo ack_info(std::size_t max_ranges = kMaxRanges) const;

  std::uint32_t highest() const noexcept { return highest_; }
  // A number already recorded, or one below what the record still covers: a packet that must
  // not be handled again.
  bool is_duplicate(std::uint32_t pkt_num) const noexcept {
    if (empty_ || pkt_num > highest_) return false;
    return pkt_num < lowest_ || received(pkt_num);
  }

 private:
  bool received(std::uint32_t pkt_num) const noexcept;
  void set(std::uint32_t pkt_num, bool value) noexcept;

  std::uint32_t highest_ = 0;
  std::uint32_t lowest_ = 0;  // lowest number still recorded, when not empty_
  bool empty_ = true;
  bool zero_taken_ = true;
  std::array<std::uint64_t, kWindow / 64> bits_{};  // indexed by packet number modulo the window
};

}  // namespace korvalen_core::transport::ssu2
