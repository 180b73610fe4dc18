#pragma once
// Stand-in for the transit tunnel manager until transit tunnels land: it drains its 512-slot
// channel and drops what arrives (build requests nobody waits for), and, having no transit
// tunnels, completes a graceful shutdown as soon as it is told of it. It ends when its channel
// closes (every copy of the routing table gone) or the shutdown completes.

#include <optional>
#include <utility>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/task/future.hpp"

namespace korvalen_core::tunnel {

template <class R>
class TransitTunnelManager {
 public:
  using Output = korvalen_util::task::Unit;

  TransitTunnelManager(std::optional<config::TransitConfig> config, MessageReceiver transit_rx,
                       shutdown::ShutdownHandle shutdown_handle)
      : config_(std::move(config)), transit_rx_(std::move(transit_rx)), shutdown_(std::move(shutdown_handle)) {}

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    for (;;) {
      auto message = transit_rx_.poll_recv(cx);
      if (message.is_pending()) break;
      auto taken = message.take();
      if (!taken) return Output{};
      KLOG_TRACE("korvalen::tunnel::transit", "dropping transit message",
                 KV("message_type", i2np::debug(taken->message_type)));
    }
    if (shutdown_.poll(cx).is_pending()) return korvalen_util::task::Pending;
    KLOG_INFO("korvalen::tunnel::transit", "graceful shutdown requested");
    shutdown_.shutdown();  // no transit tunnels to wait for
    return Output{};
  }

 private:
  std::optional<config::TransitConfig> config_;
  MessageReceiver transit_rx_;
  shutdown::ShutdownHandle shutdown_;
};

}  // namespace korvalen_core::tunnel
