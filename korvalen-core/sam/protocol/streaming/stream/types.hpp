#pragma once
// What passes between an active stream and its stream manager, and what a stream is built from.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/destination/local/events.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"

namespace korvalen_core::sam::protocol::streaming {

// Room in each stream's command channel.
inline constexpr std::size_t kStreamCommandCapacity = 512;
// Room in the stream manager's queue of outgoing packets, shared by its streams.
inline constexpr std::size_t kOutboundQueueCapacity = 4096;

struct ActiveStreamCommand {
  // The raw bytes of one packet addressed to the stream.
  struct Packet {
    std::vector<std::uint8_t> packet;
  };
  // The stream manager shuts down: the stream closes.
  struct ShutDown {};

  std::variant<Packet, ShutDown> value;
};

// One packet on its way to the remote: the route, the bytes and the ports of its I2CP header.
struct OutboundPacket {
  destination::MessageTarget route;
  std::vector<std::uint8_t> packet;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

// How the stream came to be.
struct StreamKind {
  // The remote's SYN was just accepted and is answered by the stream; its payload goes first.
  struct Inbound {
    std::vector<std::uint8_t> payload;
  };
  // An inbound stream that waited for a client socket; its SYN is already answered.
  struct InboundPending {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::uint32_t send_stream_id = 0;
    std::uint32_t highest_received = 0;
  };
  // A stream we opened; the remote answered our SYN with `payload`.
  struct Outbound {
    std::vector<std::uint8_t> payload;
    std::uint32_t send_stream_id = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
  };

  std::variant<Inbound, InboundPending, Outbound> value;
};

// What the stream manager hands a new stream.
struct StreamContext {
  primitives::Destination destination;  // ours, carried in SYN and CLOSE packets
  korvalen_base::task::Receiver<ActiveStreamCommand> commands;
  korvalen_base::task::Sender<OutboundPacket> manager;
  primitives::DestinationId local;
  primitives::DestinationId remote;
  crypto::SigningPrivateKey signing_key;
  std::uint32_t recv_stream_id = 0;  // chosen by the remote
};

}  // namespace korvalen_core::sam::protocol::streaming
