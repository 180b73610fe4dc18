/*
 * Finds the receiver for a message: a tunnel's channel by tunnel id, a one-shot listener by
 * message id, the transit channel when no listener matches, or the manager for other routers and
 * remaining types. Sends do not wait for space; a refusal returns an error that carries the
 * message where it can be recovered. Tunnels and listeners have separate locks, and no path here
 * holds both. Entries are moved out under the lock and dropped or fired after it is released, so
 * that a woken task can use the table at once.
 */
#include "korvalen-core/tunnel/routing_table.hpp"

#include <mutex>

#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/tunnel/pool/listener_registry.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel {

namespace {

constexpr std::string_view kTarget = "korvalen::tunnel::routing-table";

using error::RoutingError;
using error::UndeliveredMessage;
using Cases = error::detail::RoutingErrorCases;

// The message was moved in by the caller, so the error is the only way for it to get back.
RoutingResult channel_full(i2np::Message message) {
  return err(RoutingError(Cases::ChannelFull{UndeliveredMessage(std::move(message))}));
}
RoutingResult channel_closed(i2np::Message message) {
  return err(RoutingError(Cases::ChannelClosed{UndeliveredMessage(std::move(message))}));
}
RoutingResult failed_to_parse(i2np::Message message) {
  return err(RoutingError(Cases::FailedToParseRoute{UndeliveredMessage(std::move(message))}));
}

// Bytes that are no short-form message: dropped, reported as a route that cannot be read.
i2np::Message parse_or_empty(std::span<const std::uint8_t> bytes, bool& parsed) {
  auto message = i2np::Message::parse_short(bytes);
  parsed = message.has_value();
  return message ? std::move(*message) : i2np::Message{};
}

// The two build types pass this test but carry no tunnel id to route on; `route_local` sends them
// by message id, to a listener or to transit.
bool routed_by_table(i2np::MessageType type) noexcept {
  using enum i2np::MessageType;
  return type == TunnelData || type == TunnelGateway || type == VariableTunnelBuild || type == ShortTunnelBuild;
}

// Keeps the low 32 bits: a draw of 0x100000005 gives id 5.
std::uint32_t draw(RandomU64 random) { return static_cast<std::uint32_t>(random()); }

}  // namespace

// Counts the payload's capacity, not its size, since that is the memory a queued message holds. A
// 1000-byte payload in a 2048-byte buffer counts as 2048 plus the struct.
std::size_t queued_size(const i2np::Message& message) noexcept {
  return sizeof(i2np::Message) + message.payload.capacity();
}

// Every type other than TunnelData is read as a gateway body, so callers must pass only those two
// types. Bytes too short or unreadable give no id.
std::optional<ids::TunnelId> routed_tunnel_id(const i2np::Message& message) noexcept {
  if (message.message_type == i2np::MessageType::TunnelData) {
    // Only the id is needed here: the length check of a whole tunnel data message, then its
    // first four bytes, without building the parsed view.
    if (message.payload.size() < i2np::tunnel::kTunnelDataLen) return std::nullopt;
    // Big-endian: bytes 0a 0b 0c 0d give 0x0a0b0c0d. The length check above is what makes reading
    // four bytes valid.
    return ids::TunnelId(primitives::wire::load_be32(message.payload.data()));
  }
  auto gateway = i2np::TunnelGateway::parse(message.payload);
  if (!gateway) return std::nullopt;
  return gateway->tunnel_id;
}

TunnelRoutingTable::TunnelRoutingTable(primitives::RouterId router_id, ManagerSender manager_tx,
                                       TransitSender transit_tx)
    : maps_(std::make_shared<Maps>()),
      router_id_(std::move(router_id)),
      manager_tx_(std::move(manager_tx)),
      transit_tx_(std::move(transit_tx)) {}

// With this plain message channel, transit traffic loses its previous hop; the other constructor's
// channel carries it along.
TunnelRoutingTable::TunnelRoutingTable(primitives::RouterId router_id, ManagerSender manager_tx,
                                       MessageSender transit_tx)
    : maps_(std::make_shared<Maps>()),
      router_id_(std::move(router_id)),
      manager_tx_(std::move(manager_tx)),
      transit_tx_(std::move(transit_tx)) {}

// Draws ids until one is unused. The lock is held from the first draw to the insertion, so two
// callers cannot settle on the same id, and `random` must not call back into this table.
std::pair<ids::TunnelId, MessageReceiver> TunnelRoutingTable::insert_tunnel(std::size_t capacity, RandomU64 random) {
  auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(capacity);
  std::unique_lock guard(maps_->tunnels_lock);
  ids::TunnelId id(draw(random));
  while (!maps_->tunnels.empty() && maps_->tunnels.contains(id)) id = ids::TunnelId(draw(random));
  // No byte counter: this tunnel's queue is limited by its number of messages alone.
  maps_->tunnels.emplace(id, Maps::Tunnel{std::move(tx), nullptr});
  return {id, std::move(rx)};
}

// For an id the caller has already settled on, so a clash is an error and the existing tunnel
// stays untouched.
Result<TunnelReceiver, error::RoutingError> TunnelRoutingTable::try_insert_tunnel(ids::TunnelId tunnel_id,
                                                                                std::size_t max_bytes) {
  std::unique_lock guard(maps_->tunnels_lock);
  if (maps_->tunnels.contains(tunnel_id)) return err(RoutingError(Cases::TunnelExists{tunnel_id}));
  auto [tx, rx] = korvalen_base::task::channel<i2np::Message>(kTunnelChannelCapacity);
  // One counter shared by the table entry and the receiver: routing adds to it as messages are
  // queued, and `max_bytes` is its limit.
  auto queued = std::make_shared<QueuedBytes>(max_bytes);
  maps_->tunnels.emplace(tunnel_id, Maps::Tunnel{std::move(tx), queued});
  return TunnelReceiver(std::move(rx), std::move(queued));
}

// The listener gets at most one message, as routing removes its entry before firing it.
std::pair<ids::MessageId, ListenerReceiver> TunnelRoutingTable::insert_listener(RandomU64 random) {
  auto [tx, rx] = korvalen_base::task::oneshot<i2np::Message>();
  std::unique_lock guard(maps_->listeners_lock);
  const auto id = pool::insert_under_unused_id(maps_->listeners, random, std::move(tx));
  return {id, std::move(rx)};
}

void TunnelRoutingTable::remove_tunnel(ids::TunnelId tunnel_id) {
  Maps::Tunnel removed;
  {
    std::unique_lock guard(maps_->tunnels_lock);
    auto it = maps_->tunnels.find(tunnel_id);
    // An unknown id is no error, so an owner may remove its tunnel again after someone else did.
    if (it == maps_->tunnels.end()) return;
    removed = std::move(it->second);
    maps_->tunnels.erase(it);
  }
  // The channel closes, and its receiver is woken, with the lock released.
}

void TunnelRoutingTable::remove_listener(ids::MessageId message_id) {
  // Declared outside the locked block so that it outlives the guard: the sender is destroyed, and
  // its receiver woken, only after the lock is released.
  ListenerSender removed;
  {
    std::unique_lock guard(maps_->listeners_lock);
    auto it = maps_->listeners.find(message_id);
    if (it == maps_->listeners.end()) return;
    removed = std::move(it->second);
    maps_->listeners.erase(it);
  }
}

// `previous_hop` matters only for a message that ends up in transit; the tunnel path ignores it.
RoutingResult TunnelRoutingTable::route_local(i2np::Message message,
                                              std::optional<primitives::RouterId> previous_hop) const {
  using enum i2np::MessageType;
  if (message.message_type == TunnelData || message.message_type == TunnelGateway) {
    return route_by_tunnel(std::move(message));
  }
  return route_by_message_id(std::move(message), std::move(previous_hop));
}

RoutingResult TunnelRoutingTable::route_by_tunnel(i2np::Message message) const {
  const auto tunnel_id = routed_tunnel_id(message);
  if (!tunnel_id) return failed_to_parse(std::move(message));
  // Shared, so many messages can be routed at once while removal has to wait. The entry reference
  // taken below is valid only as long as this guard is held.
  std::shared_lock guard(maps_->tunnels_lock);
  auto it = maps_->tunnels.find(*tunnel_id);
  if (it == maps_->tunnels.end()) {
    guard.unlock();
    return err(RoutingError(Cases::RouteNotFound{UndeliveredMessage(std::move(message)), error::RouteKind(*tunnel_id)}));
  }
  auto& tunnel = it->second;
  std::size_t size = 0;
  if (tunnel.queued) {
    // Measured before the send moves the message away, and kept so that a refund takes back
    // exactly what was added.
    size = queued_size(message);
    // Added first, so that senders racing for the last bytes cannot both pass.
    const auto before = tunnel.queued->bytes.fetch_add(size, std::memory_order_acq_rel);
    // With a limit of 4096 and 3500 bytes queued, a 1000-byte message makes 4500, so its bytes are
    // taken back and it counts as a full channel. Reaching exactly 4096 is allowed.
    if (before + size > tunnel.queued->limit) {
      tunnel.queued->bytes.fetch_sub(size, std::memory_order_acq_rel);
      guard.unlock();
      return channel_full(std::move(message));
    }
  }
  auto refused = tunnel.tx.try_send(std::move(message));
  // The bytes of an accepted message stay counted while it is queued; a refused one never entered
  // the queue, so they are returned here.
  if (refused && tunnel.queued) tunnel.queued->bytes.fetch_sub(size, std::memory_order_acq_rel);
  guard.unlock();
  if (!refused) return {};
  if (refused->is_full()) return channel_full(std::move(refused->value));
  // The previous hop goes on sending until the entry is gone: limited by the scope of whoever
  // hands outside messages in (the tunnel manager), plain elsewhere.
  KLOG_WARN_LIMITED(kTarget, "tunnel exist in the routing table but is closed", KV("tunnel_id", *tunnel_id));
  return channel_closed(std::move(refused->value));
}

RoutingResult TunnelRoutingTable::route_by_message_id(i2np::Message message,
                                                      std::optional<primitives::RouterId> previous_hop) const {
  const ids::MessageId message_id(message.message_id);
  ListenerSender listener;
  {
    // Exclusive even for the lookup, because a match is erased at once. Of two messages with the
    // same id, one gets the listener and the other goes on to transit.
    std::unique_lock guard(maps_->listeners_lock);
    auto it = maps_->listeners.find(message_id);
    if (it != maps_->listeners.end()) {
      listener = std::move(it->second);
      maps_->listeners.erase(it);
    }
  }
  if (listener) {
    // Removed under the lock; fired with it released, so the waiting task is woken unlocked.
    if (auto returned = listener.send(std::move(message))) {
      KLOG_WARN(kTarget, "listener exist in the routing table but is closed", KV("message_id", message_id));
      return channel_closed(std::move(*returned));
    }
    return {};
  }
  if (auto* bare = std::get_if<MessageSender>(&transit_tx_)) {
    auto refused = bare->try_send(std::move(message));
    if (!refused) return {};
    if (refused->is_full()) return channel_full(std::move(refused->value));
    return channel_closed(std::move(refused->value));
  }
  auto refused =
      std::get<TransitSender>(transit_tx_).try_send(TransitRequest{std::move(message), std::move(previous_hop)});
  if (!refused) return {};
  // The refused value is the whole transit request; the error takes just its message, and the
  // previous hop is dropped.
  if (refused->is_full()) return channel_full(std::move(refused->value.message));
  return channel_closed(std::move(refused->value.message));
}

// Recovers the message from whichever form the manager refused. Router deliveries hold serialized
// bytes, which are parsed back; bytes that do not parse leave an empty message, yet the error
// still says full or closed. A feedback handle inside is destroyed unfired when this returns.
RoutingResult TunnelRoutingTable::refused_by_manager(
    korvalen_base::task::TrySendError<TunnelManagerMessage> refused) const {
  std::vector<std::uint8_t>* bytes = nullptr;
  if (auto* plain = std::get_if<TunnelManagerMessage::RouterDelivery>(&refused.value.value)) bytes = &plain->message;
  if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&refused.value.value)) {
    bytes = &fed->message;
  }
  i2np::Message message;
  if (auto* local = std::get_if<TunnelManagerMessage::Message>(&refused.value.value)) {
    message = std::move(local->message);
  } else if (bytes != nullptr) {
    bool parsed = false;
    message = parse_or_empty(*bytes, parsed);
  }
  if (refused.is_full()) return channel_full(std::move(message));
  return channel_closed(std::move(message));
}

// `with_feedback` changes only the log level. No previous hop is passed on, since the message
// comes from this router.
RoutingResult TunnelRoutingTable::route_to_self(i2np::Message message, bool with_feedback) const {
  if (routed_by_table(message.message_type)) return route_local(std::move(message));
  if (with_feedback) {
    KLOG_INFO(kTarget, "received non-tunnel message, route to `TunnelManager`",
              KV("message_type", i2np::debug(message.message_type)));
  } else {
    KLOG_DEBUG(kTarget, "received non-tunnel message, route to `TunnelManager`",
               KV("message_type", i2np::debug(message.message_type)));
  }
  auto refused = manager_tx_.try_send(TunnelManagerMessage{TunnelManagerMessage::Message{std::move(message)}});
  if (!refused) return {};
  return refused_by_manager(std::move(*refused));
}

RoutingResult TunnelRoutingTable::send_message(const primitives::RouterId& router_id,
                                               std::vector<std::uint8_t> message) const {
  // A message to this router skips the manager's delivery path and is parsed here. Bytes that do
  // not parse are not returned: the error holds an empty message.
  if (router_id == router_id_) {
    auto parsed = i2np::Message::parse_short(message);
    if (!parsed) return failed_to_parse(i2np::Message{});
    return route_to_self(std::move(*parsed), false);
  }
  // Bytes for another router are passed on unparsed, so malformed ones are not noticed at this
  // point.
  auto refused =
      manager_tx_.try_send(TunnelManagerMessage{TunnelManagerMessage::RouterDelivery{router_id, std::move(message)}});
  if (!refused) return {};
  return refused_by_manager(std::move(*refused));
}

// For this router, feedback fires once the bytes have parsed and before they are routed, so it can
// fire although the call then returns a full or closed error. If they do not parse, it is dropped
// unfired. For another router the handle travels with the message to the manager.
RoutingResult TunnelRoutingTable::send_message_with_feedback(const primitives::RouterId& router_id,
                                                             std::vector<std::uint8_t> message,
                                                             Feedback feedback) const {
  if (router_id == router_id_) {
    auto parsed = i2np::Message::parse_short(message);
    if (!parsed) return failed_to_parse(i2np::Message{});
    (void)feedback.send(korvalen_base::task::Unit{});
    return route_to_self(std::move(*parsed), true);
  }
  auto refused = manager_tx_.try_send(TunnelManagerMessage{
      TunnelManagerMessage::RouterDeliveryWithFeedback{router_id, std::move(message), std::move(feedback)}});
  if (!refused) return {};
  return refused_by_manager(std::move(*refused));
}

}  // namespace korvalen_core::tunnel
