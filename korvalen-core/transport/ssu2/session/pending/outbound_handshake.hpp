#pragma once
// The initiator's side of the SSU2 handshake as a plain state machine over datagrams:
// TokenRequest -> Retry -> SessionRequest -> SessionCreated -> SessionConfirmed -> the remote's
// first Data packet. It holds no socket, timer or randomness of its own: every random value
// comes in with the parameters, so a run with fixed inputs gives fixed datagrams.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/transport/ssu2/message/handshake.hpp"
#include "korvalen-core/transport/ssu2/message/keys.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kOutboundTarget = "korvalen::ssu2::session::outbound";

struct OutboundHandshakeParams {
  primitives::RouterId router_id;
  std::uint64_t dst_id;
  std::uint64_t src_id;
  crypto::NoiseState noise;  // ck, and h with the remote static key mixed in
  crypto::StaticPrivateKey local_static_key;
  crypto::StaticPublicKey remote_static_key;
  std::array<std::uint8_t, 32> remote_intro_key;
  // Data packets addressed to us are protected with our own intro key.
  std::array<std::uint8_t, 32> local_intro_key;
  std::vector<std::uint8_t> local_router_info;
  std::uint8_t net_id;
};

// The random inputs of the SessionRequest, drawn when the handshake starts.
struct SessionRequestEntropy {
  crypto::EphemeralPrivateKey ephemeral_key;
  std::uint32_t pkt_num;
  std::vector<std::uint8_t> padding;
};

class OutboundHandshake {
 public:
  struct Ignored {};
  struct Send {
    Ssu2MessageType type;
    std::vector<std::uint8_t> packet;
  };
  struct Complete {
    DataPhaseKeys keys;
    ReceivedDataPacket first_pkt;
  };
  struct Poisoned {};
  using Step = std::variant<Ignored, Send, Complete, Poisoned>;

  // The handshake in AwaitingRetry and its TokenRequest.
  OutboundHandshake(OutboundHandshakeParams params, const PacketEntropy& token_request,
                    SessionRequestEntropy session_request);

  // The TokenRequest, to be sent once (and then resent).
  std::vector<std::uint8_t> take_token_request() noexcept { return std::move(token_request_); }

  // One received datagram as the socket forwards it: bytes 0-7 unmasked, 8 and up protected. `now` is the time for DateTime blocks,
  // in seconds since the UNIX epoch; `log` limits the warnings about unsupported types. An
  // error leaves the handshake poisoned.
  ErrorOr<Step> on_packet(std::span<std::uint8_t> datagram, std::uint32_t now, UnsupportedTypeLog log = {});

  // "PendingSessionState::AwaitingRetry { .. }" and the like.
  std::string state_text() const;

  const primitives::RouterId& router_id() const noexcept { return router_id_; }
  std::uint64_t dst_id() const noexcept { return dst_id_; }
  std::uint64_t src_id() const noexcept { return src_id_; }
  const std::array<std::uint8_t, 32>& remote_intro_key() const noexcept { return remote_intro_key_; }

 private:
  struct AwaitingRetry {
    crypto::StaticPrivateKey local_static_key;
    crypto::StaticPublicKey remote_static_key;
    std::vector<std::uint8_t> local_router_info;
    SessionRequestEntropy session_request;
  };
  struct AwaitingSessionCreated {
    crypto::EphemeralPrivateKey ephemeral_key;
    crypto::StaticPrivateKey local_static_key;
    std::vector<std::uint8_t> local_router_info;
  };
  struct AwaitingFirstAck {
    DataPhaseKeys keys;
  };
  struct PoisonedState {};
  using State = std::variant<AwaitingRetry, AwaitingSessionCreated, AwaitingFirstAck, PoisonedState>;

  ErrorOr<Step> on_retry(AwaitingRetry state, std::span<std::uint8_t> datagram, std::uint32_t now,
                         UnsupportedTypeLog log);
  ErrorOr<Step> on_session_created(AwaitingSessionCreated state, std::span<std::uint8_t> datagram,
                                   UnsupportedTypeLog log);
  ErrorOr<Step> on_first_ack(AwaitingFirstAck state, std::span<std::uint8_t> datagram, UnsupportedTypeLog log);

  primitives::RouterId router_id_;
  std::uint64_t dst_id_;
  std::uint64_t src_id_;
  crypto::NoiseState noise_;
  std::array<std::uint8_t, 32> remote_intro_key_;
  std::array<std::uint8_t, 32> local_intro_key_;
  std::uint8_t net_id_;
  std::vector<std::uint8_t> token_request_;
  State state_;
};

}  // namespace korvalen_core::transport::ssu2
