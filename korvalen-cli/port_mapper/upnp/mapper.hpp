#pragma once
// The UPnP IGD mapper task: finds the gateway (or takes the configured root description), maps the
// NTCP2 port (TCP) and the SSU2 port (UDP) without expiry, reports the external address and checks
// it every cycle, and removes both mappings at shutdown, each removal given one attempt of at
// most 5 s so that a dead gateway cannot hold the shutdown up. miniupnpc blocks, so its calls run
// on a thread of this mapper's own.

#include <chrono>
#include <optional>
#include <string_view>

#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-cli/port_mapper/handover.hpp"

namespace korvalen_cli::port_mapper::upnp {

inline constexpr std::string_view kTarget = "korvalen::port-mapper::upnp";
inline constexpr std::chrono::seconds kAddressCycle{300};

// The address of the interface the host would send outgoing traffic from (a UDP connect picks the
// route; nothing is sent).
std::optional<korvalen_base::net::IpAddr> local_address();

class UpnpMapper {
 public:
  // `cycle`: the wait between address checks; only tests shorten it.
  explicit UpnpMapper(MapperHandover handover, std::chrono::milliseconds cycle = kAddressCycle)
      : h_(std::move(handover)), cycle_(cycle) {}

  static korvalen_base::task::Async<void> run(UpnpMapper self);

 private:
  korvalen_base::task::Async<void> body();

  MapperHandover h_;
  std::chrono::milliseconds cycle_;
};

}  // namespace korvalen_cli::port_mapper::upnp
