#pragma once
// The responder's side of the SSU2 handshake as a plain state machine over datagrams:
// TokenRequest -> Retry, SessionRequest -> SessionCreated, SessionConfirmed -> our first Data
// packet. It holds no socket or timer; random bytes come from the function it is given and the
// clock from the caller, so a run with fixed inputs gives fixed datagrams.
//
// No Diffie-Hellman operation happens before a SessionRequest presents the token of our Retry,
// which only a sender that receives at its source address can know.

#include <array>
#include <cstdint>
#include <limits>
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
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kInboundTarget = "korvalen::ssu2::session::inbound";

using FillRandom = void (*)(std::span<std::uint8_t>);

struct InboundHandshakeParams {
  korvalen_base::net::SocketAddr address;
  std::uint64_t dst_id;  // ours: the destination id of the TokenRequest
  std::uint64_t src_id;  // the remote's: the source id of the TokenRequest
  std::array<std::uint8_t, 32> intro_key;
  crypto::StaticPrivateKey static_key;
  crypto::NoiseState noise;  // ck, and h with our static key mixed in
  std::uint8_t net_id;
  FillRandom fill_random;
};

// Opens a TokenRequest (its 32-byte long header already in the clear) in place: nothing, or
// Chacha or Malformed when its payload does not open or parse. `dst_id` and `src_id` are its
// header's, for the log.
std::optional<Error> open_token_request(HeaderKey intro_key, std::uint64_t dst_id, std::uint64_t src_id,
                                        std::span<std::uint8_t> token_request, std::uint32_t pkt_num);

struct RetryFields {
  korvalen_base::net::SocketAddr address;
  std::uint64_t dst_id;  // the remote's id
  std::uint64_t src_id;  // ours
  std::uint64_t token;
  std::array<std::uint8_t, 32> intro_key;
  std::uint8_t net_id;
};

// A Retry whose padding is cut so that the whole is at most `max_len` bytes, without a Padding
// block when even an empty one does not fit; never shorter than that (64 bytes to an IPv4
// address, 76 to an IPv6 one).
std::vector<std::uint8_t> build_retry(const RetryFields& fields, FillRandom fill_random, std::uint32_t now,
                                      std::size_t max_len = SIZE_MAX);

class InboundHandshake {
 public:
  struct Ignored {};
  // A datagram to hand to the remote: a Retry answering a repeated TokenRequest, or the
  // SessionCreated (which the caller then resends on its schedule).
  struct Send {
    Ssu2MessageType type;
    std::vector<std::uint8_t> packet;
  };
  struct Complete {
    // Without the inbox, which the caller owns.
    primitives::RouterId router_id;
    std::array<std::uint8_t, 32> remote_intro_key;
    DataPhaseKeys keys;  // we receive with `ab` and send with `ba`
    std::vector<std::uint8_t> first_data_packet;
    std::array<std::uint8_t, 32> confirmed_digest;
  };
  struct Poisoned {};
  using Step = std::variant<Ignored, Send, Complete, Poisoned>;

  struct Created;

  // Opens the TokenRequest (its 32-byte long header already in the clear) and builds the Retry
  // with a fresh token. Chacha or Malformed when the payload does not open or parse.
  static ErrorOr<Created> create(InboundHandshakeParams params, std::span<std::uint8_t> token_request,
                                 std::uint32_t pkt_num, std::uint32_t now);
  // A handshake whose Retry, with `token`, went out before: it awaits the SessionRequest.
  static InboundHandshake awaiting_session_request(InboundHandshakeParams params, std::uint64_t token);

  // One datagram from the inbox: bytes 0-7 unmasked by the socket, 8 and up protected. `now` is
  // the time for DateTime blocks; `log` limits the warnings about unsupported types.
  ErrorOr<Step> on_packet(std::span<std::uint8_t> datagram, std::uint32_t now, UnsupportedTypeLog log = {});

  // "PendingSessionState::AwaitingSessionRequest" and the like.
  std::string state_text() const;
  bool awaiting_session_request() const noexcept { return std::holds_alternative<AwaitingSessionRequest>(state_); }

  std::uint64_t dst_id() const noexcept { return dst_id_; }
  std::uint64_t src_id() const noexcept { return src_id_; }
  std::uint64_t token() const noexcept;

 private:
  struct AwaitingSessionRequest {
    std::uint64_t token;
  };
  struct AwaitingSessionConfirmed {
    crypto::EphemeralPrivateKey ephemeral_key;
    crypto::SecretBytes<32> k_header_2;
    crypto::SecretBytes<32> cipher_key;
  };
  struct PoisonedState {};
  using State = std::variant<AwaitingSessionRequest, AwaitingSessionConfirmed, PoisonedState>;

  InboundHandshake(InboundHandshakeParams params, std::uint64_t token);

  std::vector<std::uint8_t> build_retry(std::uint64_t dst_id, std::uint64_t token, std::uint32_t now) const;
  ErrorOr<Step> on_session_request_state(AwaitingSessionRequest state, std::span<std::uint8_t> datagram,
                                         std::uint32_t now, UnsupportedTypeLog log);
  ErrorOr<Step> on_session_request(const HeaderKind::SessionRequest& request, std::uint64_t token,
                                   std::span<std::uint8_t> datagram, std::uint32_t now);
  ErrorOr<Step> on_session_confirmed(AwaitingSessionConfirmed state, std::span<std::uint8_t> datagram,
                                     UnsupportedTypeLog log);

  korvalen_base::net::SocketAddr address_;
  std::uint64_t dst_id_;
  std::uint64_t src_id_;
  std::array<std::uint8_t, 32> intro_key_;
  crypto::StaticPrivateKey static_key_;
  crypto::NoiseState noise_;
  std::uint8_t net_id_;
  FillRandom fill_random_;
  State state_;
};

struct InboundHandshake::Created {
  InboundHandshake handshake;
  std::vector<std::uint8_t> retry;
};

}  // namespace korvalen_core::transport::ssu2
