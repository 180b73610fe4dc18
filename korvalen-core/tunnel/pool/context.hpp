#pragma once
// TunnelPoolContext: what a pool shares with everything acting on its behalf outside its own
// task. Messages leaving the pool's inbound tunnels are routed here to a one-shot listener (build
// replies, tunnel tests), to the owner (database messages, unclaimed garlic) or to the pool task.
// One lock guards the listeners and both garlic-tag maps together and is held through the
// non-blocking sends of a routing step; nothing waits inside it.
//
// The pool task holds the context (it alone reads the message channel); selectors, inbound
// tunnels and build listeners hold copies of a TunnelPoolContextHandle.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/routing_error.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-core/tunnel/pool/listener_registry.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::pool {

inline constexpr std::string_view kContextTarget = "korvalen::tunnel::context";
// The owner-facing WARNs that remote traffic can cause, per pool: this many lines a window.
inline constexpr std::size_t kWarningsPerWindow = 8;
inline constexpr std::chrono::seconds kWarningWindow{10};

using GarlicTag = std::array<std::uint8_t, 8>;
using ListenerReceiver = korvalen_base::task::OneshotReceiver<i2np::Message>;
using PoolRoutingResult = Result<void, error::RoutingError>;
// Wall-clock time since the epoch; the log limit's only clock.
using WallClock = korvalen_base::task::Duration (*)();

namespace detail {

struct GarlicTagHash {
  std::size_t operator()(const GarlicTag& tag) const noexcept {
    std::uint64_t v = 0;
    for (auto b : tag) v = (v << 8) | b;
    return std::hash<std::uint64_t>{}(v);
  }
};

// Lines allowed per window; what was held back is reported with the next line let through.
class WarningLimit {
 public:
  // The number of lines suppressed since the last one let through, or nothing to suppress this one.
  std::optional<std::uint64_t> admit(korvalen_base::task::Duration now);

 private:
  korvalen_base::task::Duration window_start_{0};
  std::size_t used_ = 0;
  std::uint64_t suppressed_ = 0;
  bool started_ = false;
};

struct RoutingState {
  struct Listener {
    std::uint64_t serial = 0;
    korvalen_base::task::OneshotSender<i2np::Message> tx;
  };
  std::mutex lock;
  std::unordered_map<ids::MessageId, Listener> listeners;
  std::unordered_map<GarlicTag, ids::MessageId, GarlicTagHash> garlic_tags;
  std::unordered_map<ids::MessageId, GarlicTag> message_tags;
  // The map nodes of tags a garlic message claimed, kept for the next registrations, so that
  // routing by tag frees nothing and registering allocates nothing in the steady state.
  template <class Map>
  struct SpareNodes {
    static constexpr std::size_t kMax = 32;
    std::array<typename Map::node_type, kMax> nodes;
    std::size_t count = 0;
    void keep(typename Map::node_type node) {
      if (node && count < kMax) nodes[count++] = std::move(node);
    }
    // Stores `value` under `key`, in a kept node when there is one.
    template <class Key, class Value>
    void insert_or_assign(Map& map, const Key& key, const Value& value) {
      if (auto it = map.find(key); it != map.end()) {
        it->second = value;
      } else if (count > 0) {
        auto node = std::move(nodes[--count]);
        node.key() = key;
        node.mapped() = value;
        map.insert(std::move(node));
      } else {
        map.emplace(key, value);
      }
    }
  };
  SpareNodes<decltype(garlic_tags)> spare_garlic_tags;
  SpareNodes<decltype(message_tags)> spare_message_tags;
  std::uint64_t next_serial = 1;
  WarningLimit warnings;
  WallClock clock = nullptr;
  std::string name;
};

}  // namespace detail

// Dropping it removes its listener and the listener's garlic tag, unless a message reached the
// listener first (or `keep` was called).
class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(std::weak_ptr<detail::RoutingState> state, ids::MessageId id, std::uint64_t serial)
      : state_(std::move(state)), id_(id), serial_(serial) {}
  ListenerGuard(ListenerGuard&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_), serial_(std::exchange(other.serial_, 0)) {}
  ListenerGuard& operator=(ListenerGuard&& other) noexcept;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() { release(); }

  ids::MessageId message_id() const noexcept { return id_; }
  // The listener stays registered until a message or `remove_listener` takes it out.
  void keep() noexcept { serial_ = 0; }

 private:
  void release() noexcept;

  std::weak_ptr<detail::RoutingState> state_;
  ids::MessageId id_;
  std::uint64_t serial_ = 0;
};

struct ListenerRegistration {
  ids::MessageId message_id;
  ListenerReceiver receiver;
  ListenerGuard guard;
};

// The operations every form of the context offers.
class TunnelPoolContextHandle {
 public:
  // Routes one complete message that left one of the pool's inbound tunnels.
  PoolRoutingResult route_message(i2np::Message message) const;
  // A reply arriving as garlic that starts with `tag` belongs to the listener of `message_id`.
  void register_garlic_tag(ids::MessageId message_id, GarlicTag tag) const;
  void remove_listener(ids::MessageId message_id) const;
  ListenerRegistration insert_listener(RandomU64 random) const;
  // Router delivery through the named outbound tunnel; `feedback` fires once the first hop took
  // the first fragment. On failure the element is dropped, and the feedback with it.
  Result<void, error::ChannelError> send_via_outbound_tunnel(primitives::TunnelId tunnel_id,
                                                             primitives::RouterId router_id,
                                                             std::vector<std::uint8_t> message,
                                                             korvalen_base::task::OneshotSender<korvalen_base::task::Unit> feedback) const;
  Result<void, error::ChannelError> send_event(TunnelPoolEvent event) const;

  // What the shared state holds, for tests and the pool's own bookkeeping.
  std::size_t listener_count() const;
  std::size_t garlic_tag_count() const;
  std::size_t message_tag_count() const;

 protected:
  TunnelPoolContextHandle(std::shared_ptr<detail::RoutingState> state, PoolEventSender event_tx,
                          PoolMessageSender message_tx)
      : state_(std::move(state)), event_tx_(std::move(event_tx)), message_tx_(std::move(message_tx)) {}

  std::shared_ptr<detail::RoutingState> state_;
  mutable PoolEventSender event_tx_;
  mutable PoolMessageSender message_tx_;

  friend class TunnelPoolContext;

 private:
  // `tag_forgotten`: the caller already took `id`'s garlic tag out of both maps.
  PoolRoutingResult deliver_or_queue(std::unique_lock<std::mutex>& lock, ids::MessageId id, i2np::Message message,
                                     bool tag_forgotten = false) const;
  void warn(std::string_view text, ids::MessageId id, bool full) const;
};

struct TunnelPoolParts;

class TunnelPoolContext : public TunnelPoolContextHandle {
 public:
  // The shared state, both channels (4,096 messages, 64 events), the owner's handle and the
  // shutdown one-shot. The message channel starts with three senders: the owner's handle, the
  // context and the context handle, so it never closes under the pool.
  static TunnelPoolParts create(TunnelPoolConfig config, WallClock clock);
  template <class R>
  static TunnelPoolParts create(TunnelPoolConfig config);

  TunnelPoolContext(TunnelPoolContext&&) noexcept = default;
  TunnelPoolContext& operator=(TunnelPoolContext&&) noexcept = default;

  TunnelPoolContextHandle handle() const { return TunnelPoolContextHandle(state_, event_tx_, message_tx_); }
  // The next message of the pool's channel; never ends while the context lives.
  korvalen_base::task::Poll<std::optional<TunnelPoolMessage>> poll_message(korvalen_base::task::Context& cx) {
    return message_rx_.poll_recv(cx);
  }

 private:
  TunnelPoolContext(std::shared_ptr<detail::RoutingState> state, PoolEventSender event_tx, PoolMessageSender message_tx,
                    PoolMessageReceiver message_rx)
      : TunnelPoolContextHandle(std::move(state), std::move(event_tx), std::move(message_tx)),
        message_rx_(std::move(message_rx)) {}

  PoolMessageReceiver message_rx_;
};

struct TunnelPoolParts {
  TunnelPoolConfig config;
  TunnelPoolHandle handle;
  TunnelPoolContext context;
  TunnelPoolContextHandle context_handle;
  ShutdownReceiver shutdown_rx;
};

template <class R>
TunnelPoolParts TunnelPoolContext::create(TunnelPoolConfig config) {
  return create(std::move(config), &R::time_since_epoch);
}

}  // namespace korvalen_core::tunnel::pool
