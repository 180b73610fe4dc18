/*
 * Matches messages that reach a tunnel pool with whoever waits for them. Listeners and garlic tags
 * live in one shared state under a mutex; a message goes to a listener by tag or message id, and
 * otherwise into the event or the message channel. Neither send waits for room: a full or closed
 * channel gives the message back inside the error. A listener serves one message, and its guard
 * removes it if none came. Warnings about refused messages are rate-limited under the same mutex,
 * so they must be issued after it is released.
 */
#include "korvalen-core/tunnel/pool/context.hpp"

#include <algorithm>

#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::pool {

namespace {

using error::RoutingError;
using error::UndeliveredMessage;
using Cases = error::detail::RoutingErrorCases;

// The message travels back inside the error, so the caller still has it after a failed delivery.
PoolRoutingResult channel_full(i2np::Message message) {
  return err(RoutingError(Cases::ChannelFull{UndeliveredMessage(std::move(message))}));
}
PoolRoutingResult channel_closed(i2np::Message message) {
  return err(RoutingError(Cases::ChannelClosed{UndeliveredMessage(std::move(message))}));
}

// The tag follows the first four payload bytes. With the 8 bytes asked for in `route_message`, the
// shortest accepted garlic payload is 12 bytes.
constexpr std::size_t kGarlicTagOffset = 4;

// Removes `id`'s tag from both maps. Caller holds the lock.
void forget_tag(detail::RoutingState& state, ids::MessageId id) {
  auto tag = state.message_tags.find(id);
  if (tag == state.message_tags.end()) return;
  // The tag may since have been registered for another id; that newer entry must stay, so it is
  // erased only if it still points to `id`.
  auto back = state.garlic_tags.find(tag->second);
  if (back != state.garlic_tags.end() && back->second == id) state.garlic_tags.erase(back);
  state.message_tags.erase(tag);
}

}  // namespace

// Returns nothing if the warning must be held back, otherwise how many were held back since the
// last one let through. A window opens with the first warning after the previous window ran out,
// or when the clock has gone backwards.
std::optional<std::uint64_t> detail::WarningLimit::admit(korvalen_base::task::Duration now) {
  if (!started_ || now < window_start_ || now - window_start_ >= kWarningWindow) {
    started_ = true;
    window_start_ = now;
    // `suppressed_` is not reset here, so warnings held back in the old window are reported by the
    // first one of the new window.
    used_ = 0;
  }
  if (used_ == kWarningsPerWindow) {
    ++suppressed_;
    return std::nullopt;
  }
  ++used_;
  return std::exchange(suppressed_, 0);
}

// The registration held so far is released before the new one is taken over. Serial 0 marks the
// source as owning nothing, so its destruction removes nothing.
ListenerGuard& ListenerGuard::operator=(ListenerGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

void ListenerGuard::release() noexcept {
  if (serial_ == 0) return;
  const auto serial = std::exchange(serial_, 0);
  auto state = state_.lock();
  if (!state) return;
  // Declared outside the locked scope so that the sender is destroyed, and its channel closed,
  // after the mutex is free.
  korvalen_base::task::OneshotSender<i2np::Message> dropped;
  {
    std::lock_guard lock(state->lock);
    auto it = state->listeners.find(id_);
    // Another registration may have drawn the id since this one was delivered.
    if (it == state->listeners.end() || it->second.serial != serial) return;
    dropped = std::move(it->second.tx);
    state->listeners.erase(it);
    forget_tag(*state, id_);
  }
}

// Takes the mutex itself, so a caller that still holds it would deadlock. The log line is written
// after the lock is released.
void TunnelPoolContextHandle::warn(std::string_view text, ids::MessageId id, bool full) const {
  std::optional<std::uint64_t> suppressed;
  {
    std::lock_guard lock(state_->lock);
    suppressed = state_->warnings.admit(state_->clock ? state_->clock() : korvalen_base::task::Duration{});
  }
  if (!suppressed) return;
  const std::string_view error = full ? "Full" : "Closed";
  if (*suppressed > 0) {
    KLOG_WARN(kContextTarget, text, KV("name", state_->name), KV("message_id", id.value()), KV("error", error),
              KV("suppressed", *suppressed));
  } else {
    KLOG_WARN(kContextTarget, text, KV("name", state_->name), KV("message_id", id.value()), KV("error", error));
  }
}

// Called with the lock held. `tag_forgotten` says that the caller has already taken the tag out of
// both maps.
PoolRoutingResult TunnelPoolContextHandle::deliver_or_queue(std::unique_lock<std::mutex>& lock, ids::MessageId id,
                                                            i2np::Message message, bool tag_forgotten) const {
  auto it = state_->listeners.find(id);
  if (it != state_->listeners.end()) {
    auto tx = std::move(it->second.tx);
    state_->listeners.erase(it);
    if (!tag_forgotten) forget_tag(*state_, id);
    // The listener is already erased, so a send to a receiver that has gone still uses up the
    // registration.
    if (auto refused = tx.send(std::move(message))) return channel_closed(std::move(*refused));
    return Ok{};
  }
  auto refused = message_tx_.try_send(TunnelPoolMessage{TunnelPoolMessage::Message{std::move(message)}});
  lock.unlock();
  if (!refused) return Ok{};
  auto back = std::move(std::get<TunnelPoolMessage::Message>(refused->value.value).message);
  return refused->is_full() ? channel_full(std::move(back)) : channel_closed(std::move(back));
}

PoolRoutingResult TunnelPoolContextHandle::route_message(i2np::Message message) const {
  // Type and id are read first because `message` is moved from on each path below.
  const auto type = message.message_type;
  const ids::MessageId id(message.message_id);
  std::unique_lock lock(state_->lock);
  // Database messages go out as events without a look at the listeners, even if one waits under
  // the same id.
  if (i2np::is_database_message(type)) {
    auto refused = event_tx_.try_send(TunnelPoolEvent{TunnelPoolEvent::Message{std::move(message)}});
    lock.unlock();
    if (!refused) return Ok{};
    warn("failed to route netdb message", id, refused->is_full());
    auto back = std::move(std::get<TunnelPoolEvent::Message>(refused->value.value).message);
    return refused->is_full() ? channel_full(std::move(back)) : channel_closed(std::move(back));
  }
  if (type == i2np::MessageType::Garlic) {
    if (message.payload.size() < kGarlicTagOffset + 8) {
      lock.unlock();
      return err(RoutingError(Cases::FailedToParseRoute{UndeliveredMessage(std::move(message))}));
    }
    GarlicTag tag;
    std::copy_n(message.payload.begin() + kGarlicTagOffset, tag.size(), tag.begin());
    if (auto tagged = state_->garlic_tags.find(tag); tagged != state_->garlic_tags.end()) {
      // Copied before the node is extracted, as the map entry is needed once more to find the
      // other half of the pair.
      const auto owner = tagged->second;
      state_->spare_garlic_tags.keep(state_->garlic_tags.extract(tagged));
      state_->spare_message_tags.keep(state_->message_tags.extract(owner));
      // Delivery goes by the id the tag was registered for, not by the id the garlic message
      // itself carries.
      return deliver_or_queue(lock, owner, std::move(message), /*tag_forgotten=*/true);
    }
    if (state_->listeners.contains(id)) return deliver_or_queue(lock, id, std::move(message));
    auto refused = event_tx_.try_send(TunnelPoolEvent{TunnelPoolEvent::Message{std::move(message)}});
    lock.unlock();
    if (!refused) return Ok{};
    warn("failed to route garlic message to client destination", id, refused->is_full());
    auto back = std::move(std::get<TunnelPoolEvent::Message>(refused->value.value).message);
    return refused->is_full() ? channel_full(std::move(back)) : channel_closed(std::move(back));
  }
  // This reply came without garlic, so the tag kept for it has no more use. It is dropped here
  // even when no listener is left, a case in which `deliver_or_queue` would keep it.
  if (type == i2np::MessageType::OutboundTunnelBuildReply) forget_tag(*state_, id);
  return deliver_or_queue(lock, id, std::move(message));
}

void TunnelPoolContextHandle::register_garlic_tag(ids::MessageId message_id, GarlicTag tag) const {
  std::lock_guard lock(state_->lock);
  // An id has one tag at a time. If id 7 moves from tag A to tag B, A is taken out first, or
  // garlic under A would still be delivered to 7.
  if (auto old = state_->message_tags.find(message_id); old != state_->message_tags.end()) {
    auto back = state_->garlic_tags.find(old->second);
    if (back != state_->garlic_tags.end() && back->second == message_id) state_->garlic_tags.erase(back);
  }
  state_->spare_garlic_tags.insert_or_assign(state_->garlic_tags, tag, message_id);
  state_->spare_message_tags.insert_or_assign(state_->message_tags, message_id, tag);
}

void TunnelPoolContextHandle::remove_listener(ids::MessageId message_id) const {
  // Declared before the lock, so it is destroyed after the lock is released.
  korvalen_base::task::OneshotSender<i2np::Message> dropped;
  std::lock_guard lock(state_->lock);
  if (auto it = state_->listeners.find(message_id); it != state_->listeners.end()) {
    dropped = std::move(it->second.tx);
    state_->listeners.erase(it);
  }
  forget_tag(*state_, message_id);
}

ListenerRegistration TunnelPoolContextHandle::insert_listener(RandomU64 random) const {
  auto [tx, rx] = korvalen_base::task::oneshot<i2np::Message>();
  std::lock_guard lock(state_->lock);
  // The serial tells two registrations under the same id apart. It must not be 0, which a guard
  // reads as owning nothing.
  const auto serial = state_->next_serial++;
  const auto id = insert_under_unused_id(state_->listeners, random, detail::RoutingState::Listener{serial, std::move(tx)});
  return ListenerRegistration{id, std::move(rx), ListenerGuard(state_, id, serial)};
}

Result<void, error::ChannelError> TunnelPoolContextHandle::send_via_outbound_tunnel(
    primitives::TunnelId tunnel_id, primitives::RouterId router_id, std::vector<std::uint8_t> message,
    korvalen_base::task::OneshotSender<korvalen_base::task::Unit> feedback) const {
  // Unlike in `route_message`, a refused message is not handed back: it is destroyed here together
  // with its feedback sender.
  auto refused = message_tx_.try_send(TunnelPoolMessage{TunnelPoolMessage::RouterDeliveryWithFeedback{
      tunnel_id, std::move(router_id), std::move(message), std::move(feedback)}});
  if (!refused) return Ok{};
  return err(refused->is_full() ? error::ChannelError::Full : error::ChannelError::Closed);
}

Result<void, error::ChannelError> TunnelPoolContextHandle::send_event(TunnelPoolEvent event) const {
  auto refused = event_tx_.try_send(std::move(event));
  if (!refused) return Ok{};
  return err(refused->is_full() ? error::ChannelError::Full : error::ChannelError::Closed);
}

std::size_t TunnelPoolContextHandle::listener_count() const {
  std::lock_guard lock(state_->lock);
  return state_->listeners.size();
}
std::size_t TunnelPoolContextHandle::garlic_tag_count() const {
  std::lock_guard lock(state_->lock);
  return state_->garlic_tags.size();
}
// Can exceed `garlic_tag_count`: one tag registered for two ids has two entries here but one
// there.
std::size_t TunnelPoolContextHandle::message_tag_count() const {
  std::lock_guard lock(state_->lock);
  return state_->message_tags.size();
}

TunnelPoolParts TunnelPoolContext::create(TunnelPoolConfig config, WallClock clock) {
  auto state = std::make_shared<detail::RoutingState>();
  state->clock = clock;
  // The name is copied because `config` is moved into the result below.
  state->name = config.name;
  auto [handle, ends] = make_tunnel_pool_channels(config);
  // The context gets copies of the state pointer and the senders; the handle then takes the
  // originals, so both work on one state.
  TunnelPoolContext context(state, ends.event_tx, ends.message_tx, std::move(ends.message_rx));
  TunnelPoolContextHandle context_handle(std::move(state), std::move(ends.event_tx), std::move(ends.message_tx));
  return TunnelPoolParts{std::move(config), std::move(handle), std::move(context), std::move(context_handle),
                         std::move(ends.shutdown_rx)};
}

}  // namespace korvalen_core::tunnel::pool
