#pragma once
// TunnelPoolHandle: the owner's end of a tunnel pool (its event stream, the sending end of its
// message channel, the one-shot shutdown request), and TunnelSender, the builder with which the
// owner hands one standard-header I2NP message to the pool. Nothing here waits: a send is queued
// at once or refused with Full or Closed.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-core/tunnel/pool/event.hpp"
#include "korvalen-core/tunnel/pool/message.hpp"
#include "korvalen-core/tunnel/pool/tunnel_pool_config.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::tunnel::pool {

using PoolMessageSender = korvalen_base::task::Sender<TunnelPoolMessage>;
using PoolMessageReceiver = korvalen_base::task::Receiver<TunnelPoolMessage>;
using PoolEventSender = korvalen_base::task::Sender<TunnelPoolEvent>;
using PoolEventReceiver = korvalen_base::task::Receiver<TunnelPoolEvent>;
using ShutdownSender = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;
using ShutdownReceiver = korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>;

class TunnelPoolHandle {
 public:
  TunnelPoolHandle(TunnelPoolConfig config, PoolEventReceiver event_rx, PoolMessageSender message_tx,
                   ShutdownSender shutdown_tx)
      : config_(std::move(config)),
        event_rx_(std::move(event_rx)),
        message_tx_(std::move(message_tx)),
        shutdown_tx_(std::move(shutdown_tx)) {}
  TunnelPoolHandle(TunnelPoolHandle&&) noexcept = default;
  TunnelPoolHandle& operator=(TunnelPoolHandle&&) noexcept = default;

  // The next event, pending while none is queued, nullopt once every event sender is gone.
  korvalen_base::task::Poll<std::optional<TunnelPoolEvent>> poll_next(korvalen_base::task::Context& cx) {
    return event_rx_.poll_recv(cx);
  }

  // A new sending end of the message channel.
  PoolMessageSender sender() const { return message_tx_; }
  PoolMessageSender& message_tx() noexcept { return message_tx_; }

  // Asks the pool to shut down; a second call does nothing.
  void shutdown() {
    if (auto tx = std::exchange(shutdown_tx_, std::nullopt)) (void)tx->send(korvalen_base::task::Unit{});
  }

  const TunnelPoolConfig& config() const noexcept { return config_; }

 private:
  TunnelPoolConfig config_;
  PoolEventReceiver event_rx_;
  PoolMessageSender message_tx_;
  std::optional<ShutdownSender> shutdown_tx_;
};

// Built, configured and consumed within one sending step:
// TunnelSender(sender, message).router_delivery(id).with_outbound_tunnel(t).try_send().
// Only a sender with a delivery (router or tunnel) can be sent; a later delivery replaces an
// earlier one.
class TunnelSender {
 public:
  struct RouterTarget {
    primitives::RouterId router_id;
  };
  struct TunnelTarget {
    primitives::RouterId router_id;
    primitives::TunnelId tunnel_id;
  };
  class Addressed;

  TunnelSender(PoolMessageSender& sender, std::vector<std::uint8_t> message)
      : sender_(&sender), message_(std::move(message)) {}
  static TunnelSender create(PoolMessageSender& sender, std::vector<std::uint8_t> message) {
    return TunnelSender(sender, std::move(message));
  }
  static TunnelSender create(TunnelPoolHandle& handle, std::vector<std::uint8_t> message) {
    return TunnelSender(handle.message_tx(), std::move(message));
  }

  inline Addressed router_delivery(primitives::RouterId router_id) &&;
  inline Addressed tunnel_delivery(primitives::RouterId gateway, primitives::TunnelId tunnel_id) &&;
  TunnelSender with_outbound_tunnel(primitives::TunnelId tunnel_id) && {
    outbound_tunnel_ = tunnel_id;
    return std::move(*this);
  }

 private:
  PoolMessageSender* sender_;
  std::vector<std::uint8_t> message_;
  std::optional<primitives::TunnelId> outbound_tunnel_;
};

class TunnelSender::Addressed {
 public:
  Addressed router_delivery(primitives::RouterId router_id) && {
    delivery_ = RouterTarget{std::move(router_id)};
    return std::move(*this);
  }
  Addressed tunnel_delivery(primitives::RouterId gateway, primitives::TunnelId tunnel_id) && {
    delivery_ = TunnelTarget{std::move(gateway), tunnel_id};
    return std::move(*this);
  }
  Addressed with_outbound_tunnel(primitives::TunnelId tunnel_id) && {
    outbound_tunnel_ = tunnel_id;
    return std::move(*this);
  }

  // The message is dropped when it is refused.
  Result<void, error::ChannelError> try_send() &&;

 private:
  friend class TunnelSender;
  Addressed(PoolMessageSender* sender, std::vector<std::uint8_t> message,
            std::optional<primitives::TunnelId> outbound_tunnel, std::variant<RouterTarget, TunnelTarget> delivery)
      : sender_(sender), message_(std::move(message)), outbound_tunnel_(outbound_tunnel), delivery_(std::move(delivery)) {}

  PoolMessageSender* sender_;
  std::vector<std::uint8_t> message_;
  std::optional<primitives::TunnelId> outbound_tunnel_;
  std::variant<RouterTarget, TunnelTarget> delivery_;
};

TunnelSender::Addressed TunnelSender::router_delivery(primitives::RouterId router_id) && {
  return Addressed(sender_, std::move(message_), outbound_tunnel_, RouterTarget{std::move(router_id)});
}
TunnelSender::Addressed TunnelSender::tunnel_delivery(primitives::RouterId gateway, primitives::TunnelId tunnel_id) && {
  return Addressed(sender_, std::move(message_), outbound_tunnel_, TunnelTarget{std::move(gateway), tunnel_id});
}

// The pool's ends of a new pool's two channels and its shutdown request.
struct TunnelPoolEnds {
  PoolEventSender event_tx;
  PoolMessageSender message_tx;
  PoolMessageReceiver message_rx;
  ShutdownReceiver shutdown_rx;
};

// Makes the owner's handle (64 events towards the owner, 4,096 messages towards the pool) and
// the pool's ends of its channels.
std::pair<TunnelPoolHandle, TunnelPoolEnds> make_tunnel_pool_channels(TunnelPoolConfig config);

}  // namespace korvalen_core::tunnel::pool
