#pragma once
// ChaCha20 as RFC 8439 section 2.4 defines it: a 32-byte key, a 32-bit block counter (word 12)
// and a 12-byte nonce (words 13 to 15). `ChaCha` (chacha20.hpp) is the other layout, with a
// 64-bit nonce; the two give different keystreams for the same bytes.
//
// Short inputs are the point here (SSU2 header protection needs at most one block), so this is a
// plain portable block function: no context, no allocation; the working state is wiped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvalen_core::crypto::chacha20 {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kBlockLen = 64;

using Nonce = std::array<std::uint8_t, kNonceLen>;

// One keystream block for (key, counter, nonce).
void block(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
           std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t, kBlockLen> out) noexcept;

// XORs the keystream that starts at block `counter` into `data`; decryption is the same call.
void xor_keystream(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
                   std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t> data) noexcept;

}  // namespace korvalen_core::crypto::chacha20
