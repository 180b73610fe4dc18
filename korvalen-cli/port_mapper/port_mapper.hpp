#pragma once
// The front end's side of port mapping: it picks the mapper task (NAT-PMP, falling back to UPnP,
// or UPnP alone), reads the external addresses it reports and runs the shutdown handshake. It
// maps nothing itself.

#include <functional>
#include <optional>

#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/oneshot.hpp"
#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/port_mapper/handover.hpp"

namespace korvalen_cli::port_mapper {

inline constexpr std::string_view kTarget = "korvalen::port-mapper";

// Starts a mapper task (detached) with the hand-over.
struct MapperLaunchers {
  std::function<void(MapperHandover)> nat_pmp;
  std::function<void(MapperHandover)> upnp;
};

// Completes when the mapper has done its shutdown work, or at once when there was nothing to wait for.
class ShutdownWait {
 public:
  using Output = korvalen_base::task::Unit;
  ShutdownWait() = default;
  explicit ShutdownWait(korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit> done) : done_(std::move(done)) {}
  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!done_) return Output{};
    if (done_->poll(cx).is_pending()) return korvalen_base::task::Pending;
    done_.reset();
    return Output{};
  }

 private:
  std::optional<korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>> done_;
};

class PortMapper {
 public:
  // The production mappers on the program's runtime.
  static PortMapper start(std::optional<config::PortForwardingConfig> config, std::optional<std::uint16_t> ntcp2_port,
                          std::optional<std::uint16_t> ssu2_port);
  // With the mapper tasks given (tests run them on the simulated runtime).
  static PortMapper start(std::optional<config::PortForwardingConfig> config, std::optional<std::uint16_t> ntcp2_port,
                          std::optional<std::uint16_t> ssu2_port, const MapperLaunchers& launchers);

  PortMapper(PortMapper&&) noexcept = default;
  PortMapper& operator=(PortMapper&&) noexcept = default;

  // The next external address, in the order the mapper sent them; pending for good once the
  // mapper has ended.
  korvalen_base::task::Poll<korvalen_base::net::IpAddr> poll_address(korvalen_base::task::Context& cx);

  // Asks the mapper to stop; a second call, or one with no mapper running, completes at once.
  ShutdownWait shutdown();

 private:
  PortMapper(std::optional<ShutdownSender> shutdown_tx, std::optional<AddressReceiver> address_rx)
      : shutdown_tx_(std::move(shutdown_tx)), address_rx_(std::move(address_rx)) {}

  std::optional<ShutdownSender> shutdown_tx_;
  std::optional<AddressReceiver> address_rx_;
};

}  // namespace korvalen_cli::port_mapper
