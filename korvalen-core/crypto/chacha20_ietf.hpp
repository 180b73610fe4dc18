#pragma once
// ChaCha20 as RFC 8439 section 2.4 defines it: a 32-byte key, a 32-bit block counter (word 12)
// and a 12-byte nonce (words 13 to 15). `ChaCha` (chacha20.hpp) is the other layout, with a
// 64-bit nonce; the two give different keystreams for the same bytes.
//
// Short inputs are the point here (SSU2 header protection needs at most one block, for every
// datagram sent and received), so this is a bare block function: no context, no allocation. On
// x86-64 the state's rows are worked on four words at a time in SSE2 registers; elsewhere, and as
// the reference the faster form is checked against, a portable one whose working state is wiped.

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

// The same block, computed word by word.
void block_portable(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
                    std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t, kBlockLen> out) noexcept;

// The first eight bytes of block `counter` for four (key, nonce) pairs at once: what header
// protection takes from each block. The four states lie side by side, one register per state word
// (on x86-64), so the rounds of four blocks cost little more than those of one.
inline constexpr std::size_t kLanes = 4;
void first_bytes_x4(const std::array<const std::uint8_t*, kLanes>& keys, std::uint32_t counter,
                    const std::array<const std::uint8_t*, kLanes>& nonces,
                    std::array<std::array<std::uint8_t, 8>, kLanes>& out) noexcept;

// XORs the keystream that starts at block `counter` into `data`; decryption is the same call.
void xor_keystream(std::span<const std::uint8_t, kKeyLen> key, std::uint32_t counter,
                   std::span<const std::uint8_t, kNonceLen> nonce, std::span<std::uint8_t> data) noexcept;

}  // namespace korvalen_core::crypto::chacha20
