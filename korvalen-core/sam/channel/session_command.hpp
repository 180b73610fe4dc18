#pragma once
// The two kinds of channel between the SAM server and its sessions: one command channel per
// session (the server hands it the STREAM connections and client datagrams addressed to it) and
// one client datagram channel shared by all sessions (what they deliver to their clients over
// UDP). Neither side ever waits on the other: every offer is made without waiting, and a
// refused item is dropped.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-base/task/channel.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/socket/sam_socket.hpp"

namespace korvalen_core::sam::channel {

inline constexpr std::size_t kSessionCommandCapacity = 256;
inline constexpr std::size_t kClientDatagramCapacity = 1024;

template <class R>
struct SamSessionCommand {
  // A STREAM CONNECT, its target already reduced to the remote's id.
  struct Connect {
    socket::SamSocket<R> socket;
    primitives::DestinationId destination_id;
    parser::Options options;
  };
  struct Accept {
    socket::SamSocket<R> socket;
    parser::Options options;
  };
  struct Forward {
    socket::SamSocket<R> socket;
    std::uint16_t port;
    parser::Options options;
  };
  struct SendDatagram {
    primitives::Destination destination;
    std::vector<std::uint8_t> datagram;
  };
  std::variant<Connect, Accept, Forward, SendDatagram> value;
};

template <class R>
using SessionCommandSender = korvalen_base::task::Sender<SamSessionCommand<R>>;
template <class R>
using SessionCommandReceiver = korvalen_base::task::Receiver<SamSessionCommand<R>>;

template <class R>
std::pair<SessionCommandSender<R>, SessionCommandReceiver<R>> session_command_channel() {
  return korvalen_base::task::channel<SamSessionCommand<R>>(kSessionCommandCapacity);
}

// (client's UDP port, payload): sent from the server's UDP socket to 127.0.0.1 at that port.
using ClientDatagram = std::pair<std::uint16_t, std::vector<std::uint8_t>>;
using ClientDatagramSender = korvalen_base::task::Sender<ClientDatagram>;
using ClientDatagramReceiver = korvalen_base::task::Receiver<ClientDatagram>;

inline std::pair<ClientDatagramSender, ClientDatagramReceiver> client_datagram_channel() {
  return korvalen_base::task::channel<ClientDatagram>(kClientDatagramCapacity);
}

}  // namespace korvalen_core::sam::channel
