#pragma once
// TransportManagerBuilder: assembles the transport manager while the router is built, in this
// order: register_subsystem for the tunnel manager (Tunnel), then for the network database
// (NetDb) — the subsystem handle addresses them by that position —; register_netdb_handle;
// register_ntcp2 and/or register_ssu2 (a transport takes its copy of the subsystem handle when
// it is registered); set_transit_tunnels_disabled; build.
//
// The builder knows no concrete transport: each transport's module provides, next to its context
// type, `address_settings(context)` and `make_transport(context, allow_local, router_context,
// subsystems)`, which register_ntcp2 and register_ssu2 find by argument-dependent lookup.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/router_context/router_context.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/subsystem/subsystem_kind.hpp"
#include "korvalen-core/transport/address_settings.hpp"
#include "korvalen-core/transport/transport.hpp"
#include "korvalen-core/transport/transport_manager.hpp"

namespace korvalen_core::transport {

template <class R>
class TransportManagerBuilder {
 public:
  TransportManagerBuilder(router_context::RouterContext<R> context, primitives::RouterInfo router_info, bool allow_local)
      : context_(std::move(context)), router_info_(std::move(router_info)), allow_local_(allow_local) {
    auto [tx, rx] = korvalen_base::task::channel<TransportManagerCommand>(kCommandChannelCapacity);
    command_tx_ = std::move(tx);
    command_rx_ = std::move(rx);
    transports_.reserve(2);
  }

  TransportService register_subsystem(subsystem::SubsystemKind kind) {
    auto [tx, rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(subsystem::kSubsystemChannelCapacity);
    KLOG_DEBUG("korvalen::transport-manager", "register subsystem", KV("subsystem", subsystem::to_string(kind)));
    subsystems_.add_subsystem(std::move(tx));
    return TransportService(command_tx_, std::move(rx), random_seed<R>());
  }

  void register_netdb_handle(netdb::NetDbHandle handle) { netdb_.emplace(std::move(handle)); }

  template <class Ntcp2Context>
  void register_ntcp2(Ntcp2Context context) {
    ntcp2_ = address_settings(context);
    add_transport(make_transport(std::move(context), allow_local_, context_, subsystems_),
                  primitives::TransportKind::Ntcp2);
  }

  template <class Ssu2Context>
  void register_ssu2(Ssu2Context context) {
    ssu2_ = address_settings(context);
    add_transport(make_transport(std::move(context), allow_local_, context_, subsystems_),
                  primitives::TransportKind::Ssu2);
  }

  // Appends a transport as it is. The manager dials a router through the first transport that
  // has no kind or whose kind the router has a dialable address of.
  void register_transport(std::unique_ptr<Transport> transport,
                          std::optional<primitives::TransportKind> kind = std::nullopt) {
    add_transport(std::move(transport), kind);
  }

  void set_transit_tunnels_disabled(bool disabled) noexcept { transit_tunnels_disabled_ = disabled; }

  // A clone of what sessions get; for transports built outside the builder.
  const subsystem::SubsystemHandle& subsystem_handle() const noexcept { return subsystems_; }
  bool allow_local() const noexcept { return allow_local_; }

  TransportManager<R> build() && {
    if (!netdb_) error::invariant_failed("netdb handle to exist");
    if (transports_.empty()) error::invariant_failed("a transport to exist");
    // From here on only the services keep the command channel open.
    command_tx_ = CommandSender();
    return TransportManager<R>(std::move(context_), std::move(router_info_), std::move(subsystems_),
                               std::move(transports_), std::move(kinds_), std::move(ntcp2_), std::move(ssu2_), std::move(command_rx_),
                               std::move(*netdb_), transit_tunnels_disabled_);
  }

 private:
  void add_transport(std::unique_ptr<Transport> transport, std::optional<primitives::TransportKind> kind) {
    transports_.push_back(std::move(transport));
    kinds_.push_back(kind);
  }

  router_context::RouterContext<R> context_;
  primitives::RouterInfo router_info_;
  subsystem::SubsystemHandle subsystems_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::vector<std::optional<primitives::TransportKind>> kinds_;
  std::optional<Ntcp2AddressSettings> ntcp2_;
  std::optional<Ssu2AddressSettings> ssu2_;
  CommandSender command_tx_;
  CommandReceiver command_rx_;
  std::optional<netdb::NetDbHandle> netdb_;
  bool allow_local_;
  bool transit_tunnels_disabled_ = false;
};

}  // namespace korvalen_core::transport
