#pragma once
// One layer of tunnel encryption, as a transit participant or outbound endpoint applies it:
//   iv1 = ECB_Kiv(iv); data' = CBC_Kl(data) with IV iv1; iv2 = ECB_Kiv(iv1).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvalen_core::crypto::aes {

// Returns (encrypted data, new IV). `data` must be whole blocks (1,008 bytes in tunnel messages).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> encrypt_tunnel_layer(
    std::span<const std::uint8_t, 32> iv_key, std::span<const std::uint8_t, 32> layer_key,
    std::span<const std::uint8_t, 16> iv, std::span<const std::uint8_t> data) noexcept;

// The same layer without allocating: `iv` becomes the new IV, `data` is encrypted in place.
void encrypt_tunnel_layer_in_place(std::span<const std::uint8_t, 32> iv_key,
                                   std::span<const std::uint8_t, 32> layer_key, std::span<std::uint8_t, 16> iv,
                                   std::span<std::uint8_t> data) noexcept;

}  // namespace korvalen_core::crypto::aes
