#include "korvalen-core/transport/ssu2/session/active/ack.hpp"

#include <algorithm>
#include <vector>

namespace korvalen_core::transport::ssu2 {

bool AckManager::received(std::uint32_t pkt_num) const noexcept {
  const std::uint32_t slot = pkt_num % kWindow;
  return (bits_[slot / 64] >> (slot % 64)) & 1;
}

void AckManager::set(std::uint32_t pkt_num, bool value) noexcept {
  const std::uint32_t slot = pkt_num % kWindow;
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  if (value) {
    bits_[slot / 64] |= bit;
  } else {
    bits_[slot / 64] &= ~bit;
  }
}

void AckManager::register_pkt(std::uint32_t pkt_num) noexcept {
  if (empty_) {
    // The record starts at 0, the highest number so far; whether packet 0 counts as received
    // depends on which side the peer is.
    empty_ = false;
    lowest_ = 0;
    bits_.fill(0);
    set(0, zero_taken_);
  }
  if (pkt_num <= highest_) {
    if (pkt_num >= lowest_) set(pkt_num, true);
    return;
  }
  const std::uint64_t gap = static_cast<std::uint64_t>(pkt_num) - highest_ - 1;
  if (gap >= kWindow - 1) {
    bits_.fill(0);
  } else {
    for (std::uint32_t p = highest_ + 1; p < pkt_num; ++p) set(p, false);
  }
  set(pkt_num, true);
  highest_ = pkt_num;
  if (highest_ - lowest_ >= kWindow) lowest_ = highest_ - (kWindow - 1);
}

AckInfo AckManager::ack_info(std::size_t max_ranges) const {
  AckInfo info;
  info.ack_through = highest_;
  if (empty_) return info;
  max_ranges = std::min(max_ranges, kMaxRanges);

  // Runs below the highest number, from the top down; the first one is received (maybe empty).
  std::vector<std::uint32_t> runs{0};
  bool in_received = true;
  for (std::uint32_t p = highest_; p-- > lowest_;) {
    const bool r = received(p);
    if (r != in_received) {
      runs.push_back(0);
      in_received = r;
    }
    ++runs.back();
  }
  const std::uint32_t leading = runs.front();
  info.num_acks = static_cast<std::uint8_t>(std::min<std::uint32_t>(leading, 255));
  if (runs.size() == 1 && leading <= 255) return info;

  // Counts in wire order, nack first, each at most 255; longer runs continue after a zero.
  std::vector<std::uint8_t> counts;
  auto push_run = [&](std::uint32_t length, bool nack_position) {
    if ((counts.size() % 2 == 0) != nack_position) counts.push_back(0);
    while (length > 255) {
      counts.push_back(255);
      counts.push_back(0);
      length -= 255;
    }
    counts.push_back(static_cast<std::uint8_t>(length));
  };
  if (leading > 255) push_run(leading - 255, false);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    push_run(runs[i], i % 2 == 1);
    if (counts.size() >= 2 * max_ranges) break;
  }
  if (counts.size() % 2 == 1) counts.push_back(0);
  counts.resize(std::min(counts.size(), 2 * max_ranges));

  std::vector<AckRange> ranges;
  ranges.reserve(counts.size() / 2);
  for (std::size_t i = 0; i + 1 < counts.size(); i += 2) ranges.emplace_back(counts[i], counts[i + 1]);
  info.ranges = std::move(ranges);
  return info;
}

}  // namespace korvalen_core::transport::ssu2
