/*
 * Builds the two links between the front end and a mapper task, gives the task's ends to one
 * launcher and keeps the others. Addresses come up a bounded channel and are read by poll_address.
 * A shutdown request goes down a oneshot, carrying the sender on which the mapper answers. Each
 * member is emptied once its link is used up, so later calls see that from the optional alone.
 */
#include "korvalen-cli/port_mapper/port_mapper.hpp"

#include <fmt/format.h>

#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::port_mapper {
namespace {

std::string port_text(const std::optional<std::uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

}  // namespace

PortMapper PortMapper::start(std::optional<config::PortForwardingConfig> config, std::optional<std::uint16_t> ntcp2_port,
                             std::optional<std::uint16_t> ssu2_port, const MapperLaunchers& launchers) {
  auto [address_tx, address_rx] = korvalen_base::task::channel<korvalen_base::net::IpAddr>(kAddressSlots);
  auto [shutdown_tx, shutdown_rx] = korvalen_base::task::oneshot<Completion>();
  if (!config || (!config->nat_pmp && !config->upnp)) {
    KLOG_DEBUG(kTarget, "port forwarding disabled");
    // Both mapper ends go here: the address channel reads closed, the shutdown send fails.
    return PortMapper(std::move(shutdown_tx), std::move(address_rx));
  }
  KLOG_INFO(kTarget, "starting port mapper", KV("config", config->debug_text()), KV("ntcp2_port", port_text(ntcp2_port)),
            KV("ssu2_port", port_text(ssu2_port)));
  // Read before the config is moved into the hand-over.
  const bool nat_pmp = config->nat_pmp;
  MapperHandover handover{std::move(*config), ntcp2_port, ssu2_port, std::move(address_tx), std::move(shutdown_rx)};
  // NAT-PMP wins when both are enabled; the else branch means UPnP alone, since both off has
  // returned above.
  if (nat_pmp) {
    launchers.nat_pmp(std::move(handover));
  } else {
    launchers.upnp(std::move(handover));
  }
  return PortMapper(std::move(shutdown_tx), std::move(address_rx));
}

korvalen_base::task::Poll<korvalen_base::net::IpAddr> PortMapper::poll_address(korvalen_base::task::Context& cx) {
  if (!address_rx_) return korvalen_base::task::Pending;
  auto next = address_rx_->poll_recv(cx);
  if (next.is_pending()) return korvalen_base::task::Pending;
  auto address = next.take();
  // An empty value means the channel has ended. Dropping the receiver keeps later calls from
  // polling it again.
  if (!address) {
    address_rx_.reset();
    return korvalen_base::task::Pending;
  }
  return *address;
}

ShutdownWait PortMapper::shutdown() {
  if (!shutdown_tx_) return ShutdownWait();
  auto sender = std::move(*shutdown_tx_);
  // Moving out of an optional leaves it engaged, so without the reset a second call would send on
  // a moved-from sender.
  shutdown_tx_.reset();
  auto [completion, done] = korvalen_base::task::oneshot<korvalen_base::task::Unit>();
  // With no mapper listening the completion comes back and is dropped: the wait ends at once.
  (void)sender.send(std::move(completion));
  return ShutdownWait(std::move(done));
}

}  // namespace korvalen_cli::port_mapper
