#pragma once
// What a mapper task starts with and hands on unchanged when NAT-PMP falls back to UPnP: the
// settings, the two transport ports, the sending end of the address channel and the receiving end
// of the shutdown channel. Nothing else is shared with the front end.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-base/task/poll.hpp"
#include "korvalen-cli/config/records.hpp"

namespace korvalen_cli::port_mapper {

// Unread external addresses beyond this make the mapper wait.
inline constexpr std::size_t kAddressSlots = 64;

// Fired (or dropped) by the mapper once its shutdown work is done.
using Completion = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;
using AddressSender = korvalen_base::task::Sender<korvalen_base::net::IpAddr>;
using AddressReceiver = korvalen_base::task::Receiver<korvalen_base::net::IpAddr>;
using ShutdownSender = korvalen_base::task::OneshotSender<Completion>;
// Yields a completion on shutdown, nothing when the PortMapper was dropped.
using ShutdownReceiver = korvalen_base::task::OneshotReceiver<Completion>;

struct MapperHandover {
  config::PortForwardingConfig config;
  std::optional<std::uint16_t> ntcp2_port;
  std::optional<std::uint16_t> ssu2_port;
  AddressSender address_tx;
  ShutdownReceiver shutdown_rx;
};

}  // namespace korvalen_cli::port_mapper
