#pragma once
// What both sides of the NTCP2 handshake share: the protocol's starting Noise values, the two
// options blocks, and the random inputs of one handshake step.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::string_view kProtocolName = "Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256";
inline constexpr std::uint8_t kNtcp2Version = 2;
inline constexpr std::size_t kSessionRequestLen = 64;
inline constexpr std::size_t kSessionCreatedLen = 64;
inline constexpr std::size_t kSentPaddingLen = 32;
// Block header 3, flag 1, tag 16 on top of the router info.
inline constexpr std::size_t kConfirmedPart2Overhead = 20;
inline constexpr std::size_t kConfirmedPart1Len = 48;
// The largest router info SessionConfirmed can carry in its 16-bit length.
inline constexpr std::size_t kMaxRouterInfoLen = 0xffff - kConfirmedPart2Overhead;

struct StartingValues {
  std::array<std::uint8_t, 32> ck0;
  std::array<std::uint8_t, 32> h_base;
  // The responder's starting hash: h_base with its own static public key mixed in.
  static std::array<std::uint8_t, 32> responder_hash(const StartingValues& base, const crypto::StaticPublicKey& own);
  static StartingValues compute();
};

// The random and clock inputs of one handshake message; drawn fresh unless a test fixes them.
struct HandshakeEntropy {
  crypto::EphemeralPrivateKey ephemeral;
  std::array<std::uint8_t, kSentPaddingLen> padding;
  std::uint32_t timestamp;

  // A key and padding drawn from `fill` and the given wall-clock seconds. Sessions pass their
  // runtime's source; the default is the operating system's secure source.
  static HandshakeEntropy fresh(std::uint32_t timestamp, crypto::RandomFill fill = nullptr);
};

struct RequestOptions {
  std::uint8_t network_id;
  std::uint8_t version;
  std::uint16_t padding_len;
  std::uint16_t m3p2len;
  std::uint32_t timestamp;

  std::array<std::uint8_t, 16> serialize() const noexcept;
  static std::optional<RequestOptions> parse(std::span<const std::uint8_t> plaintext) noexcept;
};

struct CreatedOptions {
  std::uint16_t padding_len;
  std::uint32_t timestamp;

  std::array<std::uint8_t, 16> serialize() const noexcept;
  static std::optional<CreatedOptions> parse(std::span<const std::uint8_t> plaintext) noexcept;
};

// Whether a peer's 32-bit timestamp is within `tolerance_secs` of ours, across the wrap of the
// 32-bit seconds counter.
bool timestamp_within(std::uint32_t ours, std::uint32_t theirs, std::uint32_t tolerance_secs) noexcept;

}  // namespace korvalen_core::transport::ntcp2
