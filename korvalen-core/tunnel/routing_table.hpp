#pragma once
// TunnelRoutingTable: the switchboard every tunnel task shares. Messages for this router go to
// the task of a tunnel (by tunnel id), to a task waiting for one message (by message id), to the
// transit manager (build requests nobody waits for) or to the tunnel manager (the rest);
// messages for other routers go to the tunnel manager, which owns the transports. Nothing here
// waits: every hand-over is a try, and a refused message comes back inside the error.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/error/routing_error.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/ids/message_id.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::tunnel {

inline constexpr std::size_t kManagerChannelCapacity = 512;
inline constexpr std::size_t kTransitChannelCapacity = 512;
inline constexpr std::size_t kZeroHopTunnelCapacity = 1;
inline constexpr std::size_t kTunnelChannelCapacity = 64;
// What the channel of a tunnel chosen by a build record (a transit tunnel) may hold in all: a
// full channel of the largest gateway messages would be 4 MiB.
inline constexpr std::size_t kTunnelChannelBytes = 128 * 1024;

// Answered once the bytes were handed to the transport; dropped unanswered on every failure.
using Feedback = korvalen_base::task::OneshotSender<korvalen_base::task::Unit>;
using FeedbackReceiver = korvalen_base::task::OneshotReceiver<korvalen_base::task::Unit>;

struct TunnelManagerMessage {
  // A parsed non-tunnel message for the local router.
  struct Message {
    i2np::Message message;
  };
  // One short-form message for another router.
  struct RouterDelivery {
    primitives::RouterId router_id;
    std::vector<std::uint8_t> message;
  };
  struct RouterDeliveryWithFeedback {
    primitives::RouterId router_id;
    std::vector<std::uint8_t> message;
    Feedback feedback;
  };
  std::variant<Message, RouterDelivery, RouterDeliveryWithFeedback> value;
};

using ManagerSender = korvalen_base::task::Sender<TunnelManagerMessage>;
using ManagerReceiver = korvalen_base::task::Receiver<TunnelManagerMessage>;
using MessageSender = korvalen_base::task::Sender<i2np::Message>;
using MessageReceiver = korvalen_base::task::Receiver<i2np::Message>;
// A build request nobody waits for, with the router whose session handed it over (none when it
// came out of one of our own tunnels): the transit manager charges its tunnels to that router.
struct TransitRequest {
  i2np::Message message;
  std::optional<primitives::RouterId> previous_hop;
};
using TransitSender = korvalen_base::task::Sender<TransitRequest>;
using TransitReceiver = korvalen_base::task::Receiver<TransitRequest>;
using ListenerSender = korvalen_base::task::OneshotSender<i2np::Message>;
using ListenerReceiver = korvalen_base::task::OneshotReceiver<i2np::Message>;
using RandomU64 = std::uint64_t (*)();

// The bytes a tunnel's channel holds, shared by the routing table (which adds what it queues)
// and the tunnel's receiver (which takes off what it reads).
struct QueuedBytes {
  explicit QueuedBytes(std::size_t max) : limit(max) {}
  const std::size_t limit;
  std::atomic<std::size_t> bytes{0};
};

// What a queued message counts against its channel's bytes.
std::size_t queued_size(const i2np::Message& message) noexcept;

// The receiving end of a tunnel's channel. One made from a plain receiver counts nothing.
class TunnelReceiver {
 public:
  TunnelReceiver() = default;
  TunnelReceiver(MessageReceiver rx) : rx_(std::move(rx)) {}  // NOLINT: a plain channel converts
  TunnelReceiver(MessageReceiver rx, std::shared_ptr<QueuedBytes> queued)
      : rx_(std::move(rx)), queued_(std::move(queued)) {}

  korvalen_base::task::Poll<std::optional<i2np::Message>> poll_recv(korvalen_base::task::Context& cx) {
    auto next = rx_.poll_recv(cx);
    if (queued_ && next.is_ready() && next->has_value()) {
      queued_->bytes.fetch_sub(queued_size(**next), std::memory_order_acq_rel);
    }
    return next;
  }
  void close() noexcept { rx_.close(); }
  std::size_t len() const { return rx_.len(); }
  // The bytes waiting in the channel (0 for one that counts nothing).
  std::size_t queued_bytes() const noexcept { return queued_ ? queued_->bytes.load(std::memory_order_acquire) : 0; }

 private:
  MessageReceiver rx_;
  std::shared_ptr<QueuedBytes> queued_;
};
using RoutingResult = Result<void, error::RoutingError>;

class TunnelRoutingTable {
 public:
  TunnelRoutingTable(primitives::RouterId router_id, ManagerSender manager_tx, TransitSender transit_tx);
  // For tables whose transit side is read by a test as bare messages.
  TunnelRoutingTable(primitives::RouterId router_id, ManagerSender manager_tx, MessageSender transit_tx);

  // A fresh tunnel id (0 included) drawn and registered under one write-lock hold, with the
  // receiving end of its channel of `capacity` slots.
  std::pair<ids::TunnelId, MessageReceiver> insert_tunnel(std::size_t capacity, RandomU64 random);
  // A channel of 64 slots and `max_bytes` under an id chosen by a build record; TunnelExists
  // when it is taken. A message that would take the channel past its bytes is refused as full.
  Result<TunnelReceiver, error::RoutingError> try_insert_tunnel(ids::TunnelId tunnel_id,
                                                                std::size_t max_bytes = kTunnelChannelBytes);
  std::pair<ids::MessageId, ListenerReceiver> insert_listener(RandomU64 random);
  void remove_tunnel(ids::TunnelId tunnel_id);
  void remove_listener(ids::MessageId message_id);

  // TunnelData and TunnelGateway by tunnel id; anything else to the listener of its message id,
  // or else to the transit manager, with the router it came from.
  RoutingResult route_local(i2np::Message message, std::optional<primitives::RouterId> previous_hop = {}) const;
  // `message` is one short-form message.
  RoutingResult send_message(const primitives::RouterId& router_id, std::vector<std::uint8_t> message) const;
  // To the local router `feedback` is answered at once, before routing.
  RoutingResult send_message_with_feedback(const primitives::RouterId& router_id, std::vector<std::uint8_t> message,
                                           Feedback feedback) const;

  const primitives::RouterId& router_id() const noexcept { return router_id_; }

 private:
  struct Maps {
    mutable std::shared_mutex tunnels_lock;
    struct Tunnel {
      MessageSender tx;
      std::shared_ptr<QueuedBytes> queued;  // none: bounded by slots only
    };
    std::unordered_map<ids::TunnelId, Tunnel> tunnels;
    mutable std::shared_mutex listeners_lock;
    std::unordered_map<ids::MessageId, ListenerSender> listeners;
  };

  RoutingResult route_by_tunnel(i2np::Message message) const;
  RoutingResult route_by_message_id(i2np::Message message, std::optional<primitives::RouterId> previous_hop) const;
  RoutingResult route_to_self(i2np::Message message, bool with_feedback) const;
  RoutingResult refused_by_manager(korvalen_base::task::TrySendError<TunnelManagerMessage> refused) const;

  std::shared_ptr<Maps> maps_;
  primitives::RouterId router_id_;
  mutable ManagerSender manager_tx_;
  mutable std::variant<TransitSender, MessageSender> transit_tx_;
};

// The tunnel id a TunnelData (1,028 bytes at least) or TunnelGateway (a length that fits)
// payload names.
std::optional<ids::TunnelId> routed_tunnel_id(const i2np::Message& message) noexcept;

}  // namespace korvalen_core::tunnel
