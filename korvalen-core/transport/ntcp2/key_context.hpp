#pragma once
// Data-phase key material of one NTCP2 session: the two ChaCha20-Poly1305 keys and the SipHash
// chains that mask the 2-byte length in front of every frame, already oriented to the local role.

#include <array>
#include <cstdint>
#include <span>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-core/transport/ntcp2/role.hpp"

namespace korvalen_core::transport::ntcp2 {

// One direction's SipHash keys and current IV.
struct SipHalf {
  std::array<std::uint8_t, 8> iv{};
  crypto::SecretBytes<16> keys;  // k1 = bytes 0..8, k2 = bytes 8..16
};

// The SipHash material of both directions as derived: a->b first, b->a second.
struct SipKeys {
  SipHalf ab;
  SipHalf ba;
};

class SipContext {
 public:
  SipContext(const SipHalf& send, const SipHalf& receive) noexcept;

  // Wire value for an encrypted frame length; advances the sending IV.
  std::uint16_t obfuscate(std::uint16_t length) noexcept { return length ^ step(send_hash_, send_iv_); }
  // Frame length from the 2 received bytes read big endian; advances the receiving IV.
  std::uint16_t deobfuscate(std::uint16_t wire) noexcept { return wire ^ step(receive_hash_, receive_iv_); }

  std::uint64_t send_iv() const noexcept { return send_iv_; }
  std::uint64_t receive_iv() const noexcept { return receive_iv_; }

 private:
  static std::uint16_t step(const crypto::SipHash& hash, std::uint64_t& iv) noexcept {
    iv = hash.hash_u64(iv);
    return static_cast<std::uint16_t>(iv & 0xffff);
  }

  crypto::SipHash send_hash_;
  crypto::SipHash receive_hash_;
  std::uint64_t send_iv_;
  std::uint64_t receive_iv_;
};

struct KeyContext {
  crypto::SecretBytes<32> send_key;
  crypto::SecretBytes<32> receive_key;
  SipContext sip;

  // The SipHash material of both directions from the split's temp_key and the final h.
  static SipKeys derive_data_keys(std::span<const std::uint8_t, 32> temp_key, std::span<const std::uint8_t, 32> h) noexcept;
};

// The data-phase split of the final chaining key and handshake hash, oriented to `role`.
KeyContext split_data_phase(std::span<const std::uint8_t, 32> ck, std::span<const std::uint8_t, 32> h, Role role) noexcept;

}  // namespace korvalen_core::transport::ntcp2
