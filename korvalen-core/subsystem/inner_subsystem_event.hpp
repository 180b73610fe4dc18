#pragma once
// The element of one registered subsystem's event channel, written by the transport sessions
// and the transport manager through the SubsystemHandle, read by that subsystem's
// TransportService.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/subsystem/batch_pool.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::subsystem {

// Serialized I2NP messages (short header) going into one session.
using MessageSender = korvalen_base::task::Sender<std::vector<std::uint8_t>>;

// Received messages, each with the router that sent it. A session's batches draw their storage
// from its BatchPool and give it back when dropped.
using ReceivedMessage = std::pair<primitives::RouterId, i2np::Message>;
using ReceivedMessages = std::vector<ReceivedMessage, BatchAllocator<ReceivedMessage>>;

inline constexpr std::size_t kSubsystemChannelCapacity = 1024;
inline constexpr std::size_t kNtcp2SessionChannelCapacity = 512;
inline constexpr std::size_t kSsu2SessionChannelCapacity = 666;

struct InnerSubsystemEvent {
  struct ConnectionEstablished {
    primitives::RouterId router_id;
    MessageSender tx;
    // Where the session's packets come from, when the transport knows it.
    std::optional<korvalen_base::net::IpAddr> address = std::nullopt;
  };
  struct ConnectionClosed {
    primitives::RouterId router_id;
    // The ended session's sender, when known: the close of a session that another one of the
    // same router has since replaced leaves the newer one in place.
    MessageSender session = {};
  };
  struct ConnectionFailure {
    primitives::RouterId router_id;
  };
  struct I2np {
    ReceivedMessages messages;
  };
  // Never sent.
  struct Dummy {};

  std::variant<ConnectionEstablished, ConnectionClosed, ConnectionFailure, I2np, Dummy> value;
};

using EventSender = korvalen_base::task::Sender<InnerSubsystemEvent>;
using EventReceiver = korvalen_base::task::Receiver<InnerSubsystemEvent>;

}  // namespace korvalen_core::subsystem
