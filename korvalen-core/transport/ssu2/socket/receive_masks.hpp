#pragma once
// The destination-id masks of a whole batch of received datagrams under the local intro key,
// computed four datagrams at a time before the batch is routed, so that a socket does not compute
// one keystream block per datagram on its own.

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
  constexpr std::size_t kLanes = crypto::chacha20::kLanes;
  std::array<std::span<const std::uint8_t>, kLanes> group;
  std::array<std::size_t, kLanes> at{};
  std::array<HeaderMask, kLanes> found;
  std::size_t count = 0;
  auto compute = [&] {
    first_header_masks(std::span(group).first(count), intro_key, found);
    for (std::size_t j = 0; j < count; ++j) masks[at[j]] = found[j];
    count = 0;
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto bytes = batch.bytes(i);
    if (bytes.size() < kMinDatagramLen) continue;
    at[count] = i;
    group[count++] = bytes;
    if (count == kLanes) compute();
  }
  if (count != 0) compute();
}

}  // namespace korvalen_core::transport::ssu2
