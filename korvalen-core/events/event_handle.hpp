#pragma once
// EventHandle: a subsystem's side of the status feed. Each clone has its own refresh timer
// (the first handle made by the manager has none), so every updater folds its local totals
// into the shared counters once per period and nowhere else.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "korvalen-core/events/counters.hpp"
#include "korvalen-core/events/event.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::events {

inline constexpr korvalen_base::task::Duration kDefaultRefreshInterval = std::chrono::seconds(10);
inline constexpr std::size_t kEventChannelCapacity = 64;

template <class R>
class EventManager;

template <class R>
class EventHandle {
 public:
  using Duration = korvalen_base::task::Duration;

  EventHandle(const EventHandle& other)
      : timer_(R::timer(other.period_)), tx_(other.tx_), counters_(other.counters_), period_(other.period_) {}
  EventHandle(EventHandle&&) noexcept = default;
  EventHandle& operator=(const EventHandle& other) {
    if (this != &other) {
      EventHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  EventHandle& operator=(EventHandle&&) noexcept = default;
  ~EventHandle() = default;

  // Ready once per refresh period; the caller then updates the counters. Never ready on the
  // manager's first handle, which has no timer.
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll_tick(korvalen_base::task::Context& cx) {
    if (!timer_) return korvalen_base::task::Pending;
    if (timer_->poll(cx).is_pending()) return korvalen_base::task::Pending;
    timer_.emplace(R::timer(period_));
    (void)timer_->poll(cx);
    return korvalen_base::task::Unit{};
  }

  void transport_bandwidth(std::uint64_t bytes) noexcept { add(counters_->bandwidth, bytes); }
  void num_connected_routers(std::uint64_t count) noexcept { store(counters_->num_routers, count); }
  void num_transit_tunnels(std::uint64_t count) noexcept { store(counters_->num_transit_tunnels, count); }
  void tunnel_build_failures(std::uint64_t count) noexcept { add(counters_->num_tunnel_build_failures, count); }
  void tunnels_built(std::uint64_t count) noexcept { add(counters_->num_tunnels_built, count); }
  void transit_bandwidth(std::uint64_t bytes) noexcept { add(counters_->transit_bandwidth, bytes); }

  // Announcements never wait: a full or closed channel drops them.
  void client_destination_started(std::string name) {
    (void)tx_.try_send(Event(ClientDestinationStarted{std::move(name)}));
  }
  void server_destination_started(std::string name, std::string address) {
    (void)tx_.try_send(Event(ServerDestinationStarted{std::move(name), std::move(address)}));
  }

  Duration period() const noexcept { return period_; }
  bool has_timer() const noexcept { return timer_.has_value(); }

 private:
  friend class EventManager<R>;
  EventHandle(korvalen_base::task::Sender<Event> tx, std::shared_ptr<Counters> counters, Duration period)
      : tx_(std::move(tx)), counters_(std::move(counters)), period_(period) {}

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
    counter.fetch_add(value, std::memory_order_relaxed);
  }
  static void store(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
    counter.store(value, std::memory_order_relaxed);
  }

  std::optional<typename R::Timer> timer_;
  korvalen_base::task::Sender<Event> tx_;
  std::shared_ptr<Counters> counters_;
  Duration period_;
};

}  // namespace korvalen_core::events
