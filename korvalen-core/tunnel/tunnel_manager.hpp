#pragma once
// TunnelManager: the tunnel machinery's main task and its only link to the transports. It
// dispatches every I2NP message the transports hand the tunnel subsystem (and every non-tunnel
// message the routing table passes up) by type, sends serialized messages to other routers on
// behalf of every tunnel task, dialing first and holding their messages until the dial ends,
// and creates client tunnel pools on request. Each poll drains, in this order, the manager
// channel, the transport events and the command channel; it ends when one of them ends.
//
// `Pools` starts the pools, so that this module names no pool task: `Pools::start(parts,
// router_ctx, routing_table, insecure_tunnels)` spawns the exploratory pool and returns the pool
// starter with the exploratory handle; `create_client_pool(parts)` spawns a client pool and
// returns its handle (pool/task/tunnel_pools.hpp holds the router's own).
//
// Everything a peer can make it hold is bounded: a router being dialed holds at most 64
// messages or 256 KiB, all of them together 4,096 messages or 8 MiB; over a cap a message is
// dropped and counted, its feedback cancelled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/config/router_config.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/shutdown/shutdown_handle.hpp"
#include "korvalen-core/tunnel/garlic_handler.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"
#include "korvalen-core/tunnel/transit/manager.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/log/rate_limit.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::tunnel {

inline constexpr std::string_view kManagerTarget = "korvalen::tunnel";

// Database messages and DeliveryStatus that reach the tunnel manager go to the network database.
inline constexpr std::size_t kNetDbMessageCapacity = 32;
inline constexpr std::size_t kCommandCapacity = 64;
using NetDbMessageSender = korvalen_base::task::Sender<i2np::Message>;
using NetDbMessageReceiver = korvalen_base::task::Receiver<i2np::Message>;

// What one dial may hold, and all dials together.
struct DialBufferLimits {
  std::size_t router_messages = 64;
  std::size_t router_bytes = 256 * 1024;
  std::size_t total_messages = 4096;
  std::size_t total_bytes = 8 * 1024 * 1024;
};

// The end signal of the stand-ins that share this header's users (SAM, I2CP).
using Lifetime = korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>;

inline bool is_netdb_message(i2np::MessageType type) noexcept {
  return i2np::is_database_message(type) || type == i2np::MessageType::DeliveryStatus;
}

struct TunnelManagerCommand {
  struct CreateTunnelPool {
    pool::TunnelPoolConfig config;
    korvalen_base::task::OneshotSender<pool::TunnelPoolHandle> reply;
  };
  std::variant<CreateTunnelPool> value;
};

class TunnelManagerHandle {
 public:
  TunnelManagerHandle(korvalen_base::task::Sender<TunnelManagerCommand> tx, TunnelRoutingTable routing_table)
      : tx_(std::move(tx)), routing_table_(std::move(routing_table)) {}

  // Refused at once when the command channel is full or closed; otherwise the one-shot yields
  // the new pool's handle (or nothing, should the manager have ended).
  Result<korvalen_base::task::OneshotReceiver<pool::TunnelPoolHandle>, error::ChannelError> create_tunnel_pool(
      pool::TunnelPoolConfig config) {
    auto [reply, reply_rx] = korvalen_base::task::oneshot<pool::TunnelPoolHandle>();
    auto refused =
        tx_.try_send(TunnelManagerCommand{TunnelManagerCommand::CreateTunnelPool{std::move(config), std::move(reply)}});
    if (refused) return err(refused->is_full() ? error::ChannelError::Full : error::ChannelError::Closed);
    return std::move(reply_rx);
  }

  // The router's switchboard, shared with the manager and every tunnel task.
  const TunnelRoutingTable& routing_table() const noexcept { return routing_table_; }

 private:
  korvalen_base::task::Sender<TunnelManagerCommand> tx_;
  TunnelRoutingTable routing_table_;
};

template <class R, class Service, class Pools>
class TunnelManager {
 public:
  using Output = korvalen_base::task::Unit;
  using MetricsHandle = typename R::MetricsHandle;

  struct Parts {
    TunnelManager manager;
    pool::TunnelPoolHandle exploratory;
    TunnelManagerHandle handle;
    NetDbMessageReceiver netdb_msg_rx;
  };

  // Builds the routing table, spawns the transit manager and the exploratory pool. `Context`
  // gives the local router id, the Noise context, the event handle and the metrics handle, and
  // whatever `Pools` needs.
  template <class Context>
  static Parts create(Service service, const Context& router_ctx, pool::TunnelPoolConfig exploratory,
                      bool insecure_tunnels, std::optional<config::TransitConfig> transit,
                      shutdown::ShutdownHandle shutdown_handle, DialBufferLimits limits = {}) {
    KLOG_INFO(kManagerTarget, "starting tunnel manager", KV("insecure_tunnels", insecure_tunnels));
    auto [manager_tx, manager_rx] = korvalen_base::task::channel<TunnelManagerMessage>(kManagerChannelCapacity);
    auto [transit_tx, transit_rx] = korvalen_base::task::channel<TransitRequest>(kTransitChannelCapacity);
    TunnelRoutingTable routing_table(router_ctx.router_id(), std::move(manager_tx), std::move(transit_tx));
    R::spawn(transit::TransitTunnelManager<R>::create(std::move(transit), router_ctx, routing_table,
                                                      std::move(transit_rx), std::move(shutdown_handle)));

    auto [pools, pool_handle] =
        Pools::start(pool::TunnelPoolContext::create<R>(std::move(exploratory)), router_ctx, routing_table,
                     insecure_tunnels);

    std::array<std::uint8_t, 16> replay_key{};
    R::fill_random(replay_key);
    GarlicHandler garlic(router_ctx.noise(), replay_key);

    // Counters and gauges are exported from the start, not from their first change.
    for (const auto& metric : metrics::register_metrics()) {
      if (std::holds_alternative<korvalen_base::metrics::MetricType::Counter>(metric.value())) {
        router_ctx.metrics_handle().counter(metric.name()).increment(0);
      } else if (std::holds_alternative<korvalen_base::metrics::MetricType::Gauge>(metric.value())) {
        router_ctx.metrics_handle().gauge(metric.name()).increment(0);
      }
    }
    for (const auto& metric : metrics::register_drop_metrics()) router_ctx.metrics_handle().counter(metric.name()).increment(0);

    auto [command_tx, command_rx] = korvalen_base::task::channel<TunnelManagerCommand>(kCommandCapacity);
    auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<i2np::Message>(kNetDbMessageCapacity);
    TunnelManagerHandle handle(std::move(command_tx), routing_table);
    TunnelManager manager(std::move(service), router_ctx.router_id(), router_ctx.metrics_handle(),
                          std::move(routing_table), std::move(manager_rx), std::move(netdb_tx), std::move(command_rx),
                          std::move(garlic), std::move(pools), limits);
    return Parts{std::move(manager), std::move(pool_handle), std::move(handle),
                 std::move(netdb_rx)};
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      auto item = manager_rx_.poll_recv(cx);
      if (item.is_pending()) break;
      auto taken = item.take();
      if (!taken) return Output{};
      on_manager_message(std::move(*taken));
    }
    for (;;) {
      auto event = service_.poll_next(cx);
      if (event.is_pending()) break;
      auto taken = event.take();
      if (!taken) return Output{};
      on_transport_event(std::move(*taken));
    }
    for (;;) {
      auto command = command_rx_.poll_recv(cx);
      if (command.is_pending()) break;
      auto taken = command.take();
      if (!taken) return Output{};
      on_command(std::move(*taken));
    }
    return korvalen_base::task::Pending;
  }

  // Dispatch by type. `depth` counts the garlic layers around the message: one nested garlic
  // message is opened, a deeper one is dropped. `from` is the router whose session handed the
  // message (or the garlic around it) over.
  Result<void, Error> on_message(i2np::Message message, std::size_t depth = 0,
                                 const std::optional<primitives::RouterId>& from = std::nullopt) {
    using enum i2np::MessageType;
    metrics_.counter(metrics::kTunnelMessageCount).increment(1);
    korvalen_base::log::LimitScope limited(remote_lines_, started_.elapsed());
    const auto type = message.message_type;
    if (is_netdb_message(type)) {
      if (auto refused = netdb_tx_.try_send(std::move(message))) {
        KLOG_DEBUG(kManagerTarget, "failed to forward message to netdb",
                   KV("error", refused->is_full() ? "Full" : "Closed"));
      }
      return {};
    }
    switch (type) {
      case Garlic:
        return on_garlic(std::move(message), depth, from);
      case TunnelData:
      case TunnelGateway:
      case TunnelBuild:
      case VariableTunnelBuild:
      case ShortTunnelBuild:
      case OutboundTunnelBuildReply: {
        auto routed = routing_table_.route_local(std::move(message), from);
        if (routed.ok()) return {};
        if (type == TunnelData || type == TunnelGateway) {
          metrics_.counter(metrics::kDroppedDataCount).increment(1);
        } else {
          metrics_.counter(metrics::kDroppedBuildCount).increment(1);
        }
        return err(Error(std::move(routed).error()));
      }
      default:
        KLOG_WARN_LIMITED(kManagerTarget, "unsupported message type", KV("message_type", i2np::debug(type)));
        return {};
    }
  }

  // Sends at once to a connected router, else dials and holds the bytes until the dial ends.
  void send_to_router(const primitives::RouterId& router_id, std::vector<std::uint8_t> bytes,
                      std::optional<Feedback> feedback) {
    auto it = routers_.find(router_id);
    if (it != routers_.end() && std::holds_alternative<Connected>(it->second)) {
      auto sent = service_.send(router_id, std::move(bytes));
      if (sent.ok()) {
        if (feedback) (void)feedback->send(korvalen_base::task::Unit{});
        return;
      }
      // A session that cannot keep up refuses every message routed to it, transit traffic
      // included: counted each, logged once per interval.
      if (const auto held = send_failure_lines_.admit(started_.elapsed())) {
        KLOG_ERROR(kManagerTarget, "failed to send message to router", KV("router_id", router_id),
                   KV("error", error::debug(sent.error().error)), KV("suppressed", *held));
      }
      metrics_.counter(metrics::kDroppedSendCount).increment(1);
      return;
    }
    if (it != routers_.end()) {
      auto& dialing = std::get<Dialing>(it->second);
      KLOG_DEBUG(kManagerTarget, "router is being dialed, buffer message", KV("router_id", router_id));
      buffer(router_id, dialing, std::move(bytes), std::move(feedback));
      return;
    }
    if (router_id == local_router_id_) {
      KLOG_WARN(kManagerTarget, "message incorrectly routed to self", KV("message_type", type_at_byte_2(bytes)),
                KV("message_len", bytes.size()));
      return;
    }
    KLOG_DEBUG(kManagerTarget, "start dialing router", KV("router_id", router_id));
    if (auto dialed = service_.dial(router_id); !dialed.ok()) {
      KLOG_DEBUG(kManagerTarget, "failed to dial router", KV("router_id", router_id),
                 KV("error", error::debug(dialed.error())));
      metrics_.counter(metrics::kDroppedSendCount).increment(1);
      return;
    }
    auto& dialing = std::get<Dialing>(routers_.emplace(router_id, Dialing{}).first->second);
    buffer(router_id, dialing, std::move(bytes), std::move(feedback));
  }

  const TunnelRoutingTable& routing_table() const noexcept { return routing_table_; }
  const Pools& pools() const noexcept { return pools_; }
  // Messages and bytes held for routers being dialed.
  std::size_t buffered_messages() const noexcept { return buffered_messages_; }
  std::size_t buffered_bytes() const noexcept { return buffered_bytes_; }

 private:
  struct Connected {};
  struct PendingMessage {
    std::vector<std::uint8_t> bytes;
    std::optional<Feedback> feedback;
  };
  struct Dialing {
    std::deque<PendingMessage> pending;
    std::size_t bytes = 0;
  };
  using RouterState = std::variant<Connected, Dialing>;

  TunnelManager(Service service, primitives::RouterId local_router_id, MetricsHandle metrics,
                TunnelRoutingTable routing_table, ManagerReceiver manager_rx, NetDbMessageSender netdb_tx,
                korvalen_base::task::Receiver<TunnelManagerCommand> command_rx, GarlicHandler garlic,
                Pools pools, DialBufferLimits limits)
      : service_(std::move(service)),
        local_router_id_(std::move(local_router_id)),
        metrics_(std::move(metrics)),
        routing_table_(std::move(routing_table)),
        manager_rx_(std::move(manager_rx)),
        netdb_tx_(std::move(netdb_tx)),
        command_rx_(std::move(command_rx)),
        garlic_(std::move(garlic)),
        pools_(std::move(pools)),
        limits_(limits) {}

  static std::string type_at_byte_2(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3) return "None";
    auto type = i2np::message_type_from_u8(bytes[2]);
    return type ? std::string(i2np::debug(*type)) : "None";
  }

  void buffer(const primitives::RouterId& router_id, Dialing& dialing, std::vector<std::uint8_t> bytes,
              std::optional<Feedback> feedback) {
    const auto len = bytes.size();
    const bool over_router =
        dialing.pending.size() >= limits_.router_messages || dialing.bytes + len > limits_.router_bytes;
    const bool over_total =
        buffered_messages_ >= limits_.total_messages || buffered_bytes_ + len > limits_.total_bytes;
    if (over_router || over_total) {
      KLOG_DEBUG(kManagerTarget, "dial buffer full, dropping message", KV("router_id", router_id),
                 KV("message_len", len), KV("total", over_total));
      metrics_.counter(metrics::kDroppedSendCount).increment(1);
      return;  // the feedback is dropped unanswered
    }
    dialing.bytes += len;
    buffered_messages_ += 1;
    buffered_bytes_ += len;
    dialing.pending.push_back(PendingMessage{std::move(bytes), std::move(feedback)});
  }

  // Forgets a dial's buffer; its feedbacks are cancelled when the entries are dropped.
  void release(const Dialing& dialing) noexcept {
    buffered_messages_ -= dialing.pending.size();
    buffered_bytes_ -= dialing.bytes;
  }

  void on_manager_message(TunnelManagerMessage item) {
    std::visit(
        [&](auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, TunnelManagerMessage::RouterDelivery>) {
            send_to_router(value.router_id, std::move(value.message), std::nullopt);
          } else if constexpr (std::is_same_v<V, TunnelManagerMessage::RouterDeliveryWithFeedback>) {
            send_to_router(value.router_id, std::move(value.message), std::move(value.feedback));
          } else {
            auto handled = on_message(std::move(value.message));
            if (!handled.ok()) {
              KLOG_DEBUG(kManagerTarget, "failed to handle internal tunnel message",
                         KV("error", handled.error().debug()));
            }
          }
        },
        item.value);
  }

  template <class Event>
  void on_transport_event(Event event) {
    std::visit(
        [&](auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, typename Event::ConnectionEstablished>) {
            on_connected(value.router_id);
          } else if constexpr (std::is_same_v<V, typename Event::ConnectionClosed>) {
            auto it = routers_.find(value.router_id);
            if (it == routers_.end()) return;
            if (auto* dialing = std::get_if<Dialing>(&it->second); dialing != nullptr && !dialing->pending.empty()) {
              KLOG_DEBUG(kManagerTarget, "dial failure for router with pending messages",
                         KV("router_id", value.router_id));
              release(*dialing);
            }
            routers_.erase(it);
          } else if constexpr (std::is_same_v<V, typename Event::ConnectionFailure>) {
            KLOG_TRACE(kManagerTarget, "failed to open connection to router", KV("router_id", value.router_id));
            auto it = routers_.find(value.router_id);
            if (it == routers_.end()) return;
            if (auto* dialing = std::get_if<Dialing>(&it->second)) release(*dialing);
            routers_.erase(it);
          } else if constexpr (std::is_same_v<V, typename Event::I2np>) {
            for (auto& [router_id, message] : value.messages) {
              auto handled = on_message(std::move(message), 0, router_id);
              if (!handled.ok()) {
                KLOG_DEBUG(kManagerTarget, "failed to handle external tunnel message",
                           KV("error", handled.error().debug()));
              }
            }
          }
        },
        event.value);
  }

  void on_connected(const primitives::RouterId& router_id) {
    auto it = routers_.find(router_id);
    if (it == routers_.end()) {
      routers_.emplace(router_id, Connected{});
      return;
    }
    if (std::holds_alternative<Connected>(it->second)) {
      KLOG_WARN(kManagerTarget, "invalid state for connected router", KV("router_id", router_id),
                KV("state", "Connected"));
      return;
    }
    Dialing dialing = std::move(std::get<Dialing>(it->second));
    it->second = Connected{};
    release(dialing);
    if (dialing.pending.empty()) return;
    KLOG_DEBUG(kManagerTarget, "router with pending messages connected", KV("router_id", router_id));
    for (auto& entry : dialing.pending) {
      auto sent = service_.send(router_id, std::move(entry.bytes));
      if (sent.ok()) {
        if (entry.feedback) (void)entry.feedback->send(korvalen_base::task::Unit{});
        continue;
      }
      KLOG_DEBUG(kManagerTarget, "failed to send message to router", KV("router_id", router_id),
                 KV("error", error::debug(sent.error().error)));
      metrics_.counter(metrics::kDroppedSendCount).increment(1);
      entry.feedback.reset();
    }
  }

  void on_command(TunnelManagerCommand command) {
    auto& create = std::get<TunnelManagerCommand::CreateTunnelPool>(command.value);
    KLOG_INFO(kManagerTarget, "create tunnel pool", KV("config", create.config.debug()));
    auto handle = pools_.create_client_pool(pool::TunnelPoolContext::create<R>(std::move(create.config)));
    (void)create.reply.send(std::move(handle));
  }

  Result<void, Error> on_garlic(i2np::Message message, std::size_t depth,
                                const std::optional<primitives::RouterId>& from) {
    if (depth > 1) {
      KLOG_DEBUG(kManagerTarget, "dropping nested garlic message", KV("message_id", message.message_id));
      metrics_.counter(metrics::kDroppedGarlicCount).increment(1);
      return err(Error(error::TunnelError(error::detail::TunnelErrorCases::InvalidMessage{})));
    }
    auto cloves = garlic_.handle_message(std::move(message), R::time_since_epoch(), &R::random_u64);
    if (!cloves.ok()) {
      metrics_.counter(metrics::kDroppedGarlicCount).increment(1);
      return err(std::move(cloves).error());
    }
    if (cloves.value().dropped > 0) metrics_.counter(metrics::kDroppedGarlicCount).increment(cloves.value().dropped);
    route_garlic_cloves(std::move(cloves.value().cloves), depth, from);
    return {};
  }

  void route_garlic_cloves(std::vector<RoutedClove> cloves, std::size_t depth,
                           const std::optional<primitives::RouterId>& from) {
    for (auto& clove : cloves) {
      std::visit(
          [&](auto& item) {
            using V = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<V, RoutedClove::Local>) {
              KLOG_TRACE(kManagerTarget, "garlic message for local delivery");
              auto handled = on_message(std::move(item.message), depth + 1, from);
              if (!handled.ok()) {
                KLOG_DEBUG(kManagerTarget, "failed to route tunnel message encapsulated within a garlic message",
                           KV("error", handled.error().debug()));
              }
            } else if constexpr (std::is_same_v<V, RoutedClove::Router>) {
              KLOG_TRACE(kManagerTarget, "garlic message for router delivery", KV("router_id", item.router_id));
              send_to_router(item.router_id, std::move(item.message), std::nullopt);
            } else {
              KLOG_TRACE(kManagerTarget, "garlic message for tunnel delivery", KV("router_id", item.router_id),
                         KV("tunnel_id", item.tunnel_id));
              send_to_router(item.router_id, std::move(item.message), std::nullopt);
            }
          },
          clove.value);
    }
  }

  Service service_;
  primitives::RouterId local_router_id_;
  MetricsHandle metrics_;
  TunnelRoutingTable routing_table_;
  ManagerReceiver manager_rx_;
  NetDbMessageSender netdb_tx_;
  korvalen_base::task::Receiver<TunnelManagerCommand> command_rx_;
  GarlicHandler garlic_;
  Pools pools_;
  DialBufferLimits limits_;
  std::map<primitives::RouterId, RouterState> routers_;
  std::size_t buffered_messages_ = 0;
  std::size_t buffered_bytes_ = 0;
  // The limits of what a message from outside makes us log, here and in the garlic handler and
  // parsers below.
  korvalen_base::log::LineLimits remote_lines_;
  korvalen_base::log::RateLimit send_failure_lines_;
  typename R::Instant started_ = R::now();
};

}  // namespace korvalen_core::tunnel
