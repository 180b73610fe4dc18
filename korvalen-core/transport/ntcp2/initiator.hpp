#pragma once
// The initiator's side of the NTCP2 handshake as pure computation: builds SessionRequest, reads
// SessionCreated, builds SessionConfirmed. The owning task does the I/O and the deadlines.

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
#include "korvalen-core/transport/ntcp2/handshake_common.hpp"
#include "korvalen-core/transport/ntcp2/key_context.hpp"

namespace korvalen_core::transport::ntcp2 {

struct InitiatorFinal {
  KeyContext keys;
  std::vector<std::uint8_t> message;
};

class Initiator {
 public:
  struct Created;
  // SessionRequest written, waiting for SessionCreated.
  struct SessionRequested {
    std::array<std::uint8_t, 32> router_hash;
    std::vector<std::uint8_t> local_router_info;
    crypto::EphemeralPrivateKey ephemeral;
    std::array<std::uint8_t, 16> iv;
    crypto::StaticPrivateKey static_key;
    crypto::NoiseState noise;
  };
  // SessionCreated read, SessionConfirmed next.
  struct SessionCreated {
    crypto::SecretBytes<32> k2;
    std::array<std::uint8_t, 32> router_hash;
    std::vector<std::uint8_t> local_router_info;
    crypto::StaticPublicKey remote_ephemeral;
    crypto::StaticPrivateKey static_key;
    crypto::NoiseState noise;
  };
  struct Poisoned {};
  using State = std::variant<SessionRequested, SessionCreated, Poisoned>;

  // Writes SessionRequest (96 bytes). InvalidData when the local router info is too long.
  static ErrorOr<std::pair<Initiator, std::vector<std::uint8_t>>> create(
      crypto::NoiseState noise, std::vector<std::uint8_t> local_router_info, const crypto::StaticPrivateKey& static_key,
      const crypto::StaticPublicKey& remote_static, std::span<const std::uint8_t, 32> router_hash,
      std::span<const std::uint8_t, 16> iv, std::uint8_t net_id, HandshakeEntropy entropy);

  // Reads the first 64 bytes of SessionCreated; the padding length to read next.
  ErrorOr<std::size_t> register_session_created(std::span<const std::uint8_t, kSessionCreatedLen> message);
  // Mixes the padding as read and writes SessionConfirmed.
  ErrorOr<InitiatorFinal> finalize(std::span<const std::uint8_t> padding);

  // The timestamp SessionCreated carried (valid after register_session_created).
  std::uint32_t peer_timestamp() const noexcept { return peer_timestamp_; }

 private:
  explicit Initiator(State state) : state_(std::move(state)) {}

  State state_;
  std::uint32_t peer_timestamp_ = 0;
};

}  // namespace korvalen_core::transport::ntcp2
