// The production mappers: NAT-PMP over the program's runtime, UPnP through miniupnpc.
#include "korvalen-cli/port_mapper/nat_pmp/mapper.hpp"
#include "korvalen-cli/port_mapper/port_mapper.hpp"
#include "korvalen-cli/port_mapper/upnp/mapper.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace korvalen_cli::port_mapper {
namespace {

using korvalen_runtime::runtime::AsyncRuntime;

// The task is not joined or kept; the channel ends inside the hand-over are the link by which it
// is stopped.
void start_upnp(MapperHandover handover) {
  AsyncRuntime::spawn(upnp::UpnpMapper::run(upnp::UpnpMapper(std::move(handover))));
}

// Passes start_upnp as the fallback, so a failed NAT-PMP start can pass on the same hand-over and
// the PortMapper keeps its channels.
void start_nat_pmp(MapperHandover handover) {
  AsyncRuntime::spawn(nat_pmp::NatPmpMapper<AsyncRuntime>::run(
      nat_pmp::NatPmpMapper<AsyncRuntime>(std::move(handover), &start_upnp)));
}

}  // namespace

PortMapper PortMapper::start(std::optional<config::PortForwardingConfig> config, std::optional<std::uint16_t> ntcp2_port,
                             std::optional<std::uint16_t> ssu2_port) {
  // The temporary launchers live until the call returns, which is enough because start calls them
  // before returning.
  return start(std::move(config), ntcp2_port, ssu2_port, MapperLaunchers{&start_nat_pmp, &start_upnp});
}

}  // namespace korvalen_cli::port_mapper
