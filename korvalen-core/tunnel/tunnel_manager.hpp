#pragma once
// The tunnel manager's start-up interface.
//
// Stand-in: the tunnel machinery replaces this. The stand-in reads its transport events and
// forwards every database message and DeliveryStatus among them to the network database's
// 32-slot channel; it keeps the exploratory pool alive without tunnels (the pool's ends of its
// channels: messages handed to it are dropped, a shutdown request is confirmed). Its transit
// manager, having no transit tunnels, completes a graceful shutdown as soon as it is told of it.
// It ends when its transport service closes or `lifetime` fires.

#include <optional>
#include <utility>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-util/log/log.hpp"
#include "korvalen-util/metrics/metric_type.hpp"
#include "korvalen-util/task/channel.hpp"
#include "korvalen-util/task/oneshot.hpp"

namespace korvalen_core::tunnel {

struct TunnelManagerHandle {};
// Database messages and DeliveryStatus that reach the tunnel manager go to the network database.
inline constexpr std::size_t kNetDbMessageCapacity = 32;
using NetDbMessageSender = korvalen_util::task::Sender<i2np::Message>;
using NetDbMessageReceiver = korvalen_util::task::Receiver<i2np::Message>;

inline bool is_netdb_message(i2np::MessageType type) noexcept {
  return i2np::is_database_message(type) || type == i2np::MessageType::DeliveryStatus;
}

using Lifetime = korvalen_util::task::OneshotReceiver<korvalen_util::task::Unit>;

template <class R>
class TransitManager {
 public:
  using Output = korvalen_util::task::Unit;
  TransitManager(shutdown::ShutdownHandle handle, Lifetime lifetime)
      : handle_(std::move(handle)), lifetime_(std::move(lifetime)) {}

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    if (handle_.poll(cx).is_pending()) return korvalen_util::task::Pending;
    KLOG_INFO("korvalen::tunnel::transit", "graceful shutdown requested");
    handle_.shutdown();  // no transit tunnels to wait for
    return Output{};
  }

 private:
  shutdown::ShutdownHandle handle_;
  Lifetime lifetime_;
};

template <class R, class Service>
class TunnelManager {
 public:
  using Output = korvalen_util::task::Unit;

  struct Parts {
    TunnelManager manager;
    pool::TunnelPoolHandle exploratory;
    TunnelManagerHandle handle;
    NetDbMessageReceiver netdb_msg_rx;
  };

  template <class Context>
  static Parts create(Service service, const Context&, pool::TunnelPoolConfig exploratory, bool insecure_tunnels,
                      std::optional<config::TransitConfig>, shutdown::ShutdownHandle shutdown_handle,
                      Lifetime transit_lifetime, Lifetime lifetime) {
    KLOG_INFO("korvalen::tunnel", "starting tunnel manager", KV("insecure_tunnels", insecure_tunnels));
    R::spawn(TransitManager<R>(std::move(shutdown_handle), std::move(transit_lifetime)));
    auto [tx, rx] = korvalen_util::task::channel<i2np::Message>(kNetDbMessageCapacity);
    auto [pool_handle, pool_ends] = pool::make_tunnel_pool_channels(std::move(exploratory));
    return Parts{TunnelManager(std::move(service), std::move(tx), std::move(pool_ends), std::move(lifetime)),
                 std::move(pool_handle), TunnelManagerHandle{}, std::move(rx)};
  }

  korvalen_util::task::Poll<Output> poll(korvalen_util::task::Context& cx) {
    if (lifetime_.poll(cx).is_ready()) return Output{};
    poll_exploratory_pool(cx);
    for (;;) {
      auto event = service_.poll_next(cx);
      if (event.is_pending()) return korvalen_util::task::Pending;
      auto next = event.take();
      if (!next) return Output{};
      if (auto* batch = std::get_if<typename std::decay_t<decltype(*next)>::I2np>(&next->value)) {
        forward(std::move(batch->messages));
      }
    }
  }

 private:
  TunnelManager(Service service, NetDbMessageSender netdb_tx, pool::TunnelPoolEnds exploratory, Lifetime lifetime)
      : service_(std::move(service)),
        netdb_tx_(std::move(netdb_tx)),
        exploratory_(std::move(exploratory)),
        lifetime_(std::move(lifetime)) {}

  template <class Messages>
  void forward(Messages messages) {
    for (auto& [router_id, message] : messages) {
      if (!is_netdb_message(message.message_type)) continue;
      if (auto refused = netdb_tx_.try_send(std::move(message))) {
        KLOG_DEBUG("korvalen::tunnel", "failed to forward message to netdb", KV("router_id", router_id),
                   KV("full", refused->is_full()));
      }
    }
  }

  // A pool without tunnels: what it is asked to send cannot leave, and a shutdown request is
  // confirmed with the pool's last event.
  void poll_exploratory_pool(korvalen_util::task::Context& cx) {
    for (;;) {
      auto message = exploratory_.message_rx.poll_recv(cx);
      if (message.is_pending() || !message.take()) break;
    }
    if (pool_shut_down_ || exploratory_.shutdown_rx.poll(cx).is_pending()) return;
    pool_shut_down_ = true;
    KLOG_INFO("korvalen::sam", "tunnel pool shutting down", KV("name", "exploratory"));
    (void)exploratory_.event_tx.try_send(pool::TunnelPoolEvent{pool::TunnelPoolEvent::TunnelPoolShutDown{}});
  }

  Service service_;
  NetDbMessageSender netdb_tx_;
  pool::TunnelPoolEnds exploratory_;
  bool pool_shut_down_ = false;
  Lifetime lifetime_;
};

inline void register_tunnel_metrics(std::vector<korvalen_util::metrics::MetricType>&) {}

}  // namespace korvalen_core::tunnel
