#pragma once
// The destination-id masks of a whole batch of received datagrams under the local intro key,
// computed four datagrams at a time before the batch is routed, so that a socket does not compute
// one keystream block per datagram on its own.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-base/task/datagram.hpp"

namespace korvalen_core::transport::ssu2 {

// `masks[i]` is datagram i's mask; datagrams shorter than a header's minimum get none (they are
// refused before it would be read).
inline void receive_masks(const korvalen_base::net::DatagramBatch& batch, HeaderKey intro_key,
                          std::vector<HeaderMask>& masks) {
  masks.resize(batch.size());
  constexpr std::size_t kGroup = crypto::chacha20::kLanes;
  std::array<std::span<const std::uint8_t>, kGroup> group;
  for (std::size_t start = 0; start < batch.size(); start += kGroup) {
    const std::size_t count = std::min(kGroup, batch.size() - start);
    for (std::size_t j = 0; j < count; ++j) group[j] = batch.bytes(start + j);
    first_header_masks(std::span(group).first(count), intro_key, std::span(masks).subspan(start, count));
  }
}

}  // namespace korvalen_core::transport::ssu2
