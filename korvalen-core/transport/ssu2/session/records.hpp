#pragma once
// What passes between the SSU2 socket and its sessions.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2 {

// One datagram with its peer's address (the sender of a received one, the target of one to send).
struct Ssu2Packet {
  std::vector<std::uint8_t> pkt;
  korvalen_base::net::SocketAddr address;
};

// A Data packet already authenticated and opened: its number and decrypted blocks.
struct ReceivedDataPacket {
  std::uint32_t pkt_num = 0;
  std::vector<std::uint8_t> payload;
};

// What a finished handshake hands to the data phase.
struct Ssu2SessionContext {
  korvalen_base::net::SocketAddr address;
  std::uint64_t dst_id = 0;
  std::array<std::uint8_t, 32> intro_key{};  // the remote's: first header key of packets sent to it
  primitives::RouterId router_id;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx;
  crypto::SecretBytes<32> recv_k_data;
  crypto::SecretBytes<32> recv_k_header_2;
  crypto::SecretBytes<32> send_k_data;
  crypto::SecretBytes<32> send_k_header_2;
  // The remote's first Data packet, which completed an outbound handshake.
  std::optional<ReceivedDataPacket> first_pkt;
  // SHA-256 of the SessionConfirmed datagram that completed an inbound handshake, as the inbox
  // delivers it (first eight bytes unprotected). The initiator resends it until it hears from
  // us; each exact copy is answered with one acknowledgement.
  std::optional<crypto::Sha256Digest> session_confirmed_digest;
};

// What an ended data-phase session hands on, so that the connection is closed towards the
// peer with the same keys and connection ids.
struct TerminationContext {
  korvalen_base::net::SocketAddr address;
  primitives::RouterId router_id;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx;
  std::uint64_t dst_id = 0;
  std::array<std::uint8_t, 32> intro_key{};
  crypto::SecretBytes<32> recv_k_data;
  crypto::SecretBytes<32> recv_k_header_2;
  crypto::SecretBytes<32> send_k_data;
  crypto::SecretBytes<32> send_k_header_2;
  // The number the Termination packet carries; never used by the ended session.
  std::uint32_t pkt_num = 0;
  // Why the session ended (what the subsystems and the transport manager are told).
  error::TerminationReason reason = error::TerminationReason::Kind::Unspecified;
  // The peer ended it with a Termination block: we answer with "termination received" rather
  // than echo its reason, and a peer that itself answered one hears nothing at once.
  bool peer_terminated = false;
  // Authenticated packets the ended session received.
  std::uint64_t num_valid_pkts = 0;
  // Datagrams the ended session had taken from its inbox behind the one that ended it, in the
  // order they came; the closing exchange handles them before the rest of the inbox.
  std::vector<Ssu2Packet> unread = {};
};

// How a pending session ends.
struct PendingSsu2SessionStatus {
  struct NewInboundSession {
    Ssu2SessionContext context;
    std::vector<std::uint8_t> pkt;
    korvalen_base::net::SocketAddr target;
  };
  struct NewOutboundSession {
    Ssu2SessionContext context;
  };
  struct SessionTerminated {
    std::uint64_t connection_id = 0;
    std::optional<primitives::RouterId> router_id;
  };
  struct Timeout {
    std::uint64_t connection_id = 0;
    std::optional<primitives::RouterId> router_id;
  };
  struct SocketClosed {};
  using Value = std::variant<NewInboundSession, NewOutboundSession, SessionTerminated, Timeout, SocketClosed>;

  Value value;

  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get() noexcept {
    return std::get_if<V>(&value);
  }
};

}  // namespace korvalen_core::transport::ssu2
