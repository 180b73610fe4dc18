#pragma once
// The responder's side of the NTCP2 handshake as pure computation: reads SessionRequest, builds
// SessionCreated, reads SessionConfirmed. The owning task does the I/O and the deadlines.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"
#include "korvalen-core/transport/ntcp2/key_context.hpp"
#include "korvalen-core/transport/ntcp2/log_limiter.hpp"

namespace korvalen_core::transport::ntcp2 {

struct ResponderCreated {
  std::vector<std::uint8_t> message;
  // 48 + m3p2len: the SessionConfirmed bytes to read next.
  std::size_t confirmed_len;
};

struct ResponderFinal {
  KeyContext keys;
  primitives::RouterInfo router_info;
};

class Responder {
 public:
  struct SessionRequested {
    std::array<std::uint8_t, 16> iv;
    std::uint16_t m3p2len;
    crypto::NoiseState noise;
    crypto::StaticPublicKey remote_ephemeral;
    std::array<std::uint8_t, 32> router_hash;
    std::uint16_t padding_len;
  };
  struct SessionCreated {
    crypto::EphemeralPrivateKey ephemeral;
    crypto::SecretBytes<32> k2;
    crypto::NoiseState noise;
  };
  struct Poisoned {};
  using State = std::variant<SessionRequested, SessionCreated, Poisoned>;

  // Reads the first 64 bytes of SessionRequest; the responder and the padding length to read.
  static ErrorOr<std::pair<Responder, std::size_t>> create(crypto::NoiseState noise,
                                                          std::span<const std::uint8_t, 32> router_hash,
                                                          const crypto::StaticPrivateKey& static_key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<const std::uint8_t, kSessionRequestLen> message,
                                                          std::uint8_t net_id, LogLimiter* log = nullptr);

  // Mixes the SessionRequest padding as read and writes SessionCreated.
  ErrorOr<ResponderCreated> create_session(std::span<const std::uint8_t> padding, HandshakeEntropy entropy);
  // Reads SessionConfirmed: the data-phase keys and the initiator's verified router info.
  ErrorOr<ResponderFinal> finalize(std::span<const std::uint8_t> message, LogLimiter* log = nullptr);
  // The same, opening the message where it lies: `message` is left overwritten.
  ErrorOr<ResponderFinal> finalize_in_place(std::span<std::uint8_t> message, LogLimiter* log = nullptr);

  // What SessionRequest carried (valid once created).
  std::uint32_t peer_timestamp() const noexcept { return peer_timestamp_; }
  const std::array<std::uint8_t, 32>& peer_ephemeral() const noexcept { return peer_ephemeral_; }

 private:
  Responder(State state, std::uint32_t timestamp, std::array<std::uint8_t, 32> x)
      : state_(std::move(state)), peer_timestamp_(timestamp), peer_ephemeral_(x) {}

  State state_;
  std::uint32_t peer_timestamp_;
  std::array<std::uint8_t, 32> peer_ephemeral_;
};

}  // namespace korvalen_core::transport::ntcp2
