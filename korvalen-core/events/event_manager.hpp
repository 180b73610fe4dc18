/*
 * Collects announcements and counters from the handles and turns them into periodic snapshots for
 * one reader. create builds the two channels, the shared counters and the three connected ends.
 * Each poll first drains the announcements, then checks the timer, and on expiry sends a snapshot
 * and starts the timer again. Shutdown notices travel through the same status channel, so the
 * subscriber reads them in order with the snapshots.
 */
#pragma once
// EventManager: polled inside the router future; gathers destination announcements and, once per
// refresh period, publishes a status snapshot to the one EventSubscriber. Nothing here waits:
// a full status channel (64 unread) drops the snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "korvalen-core/events/event_handle.hpp"

namespace korvalen_core::events {

class EventSubscriber {
 public:
  explicit EventSubscriber(korvalen_base::task::Receiver<RouterEvent> rx) : rx_(std::move(rx)) {}

  // The oldest unread event, or nothing; never waits.
  std::optional<RouterEvent> router_status() {
    // Every failed receive becomes nothing, so the caller cannot tell the reasons apart.
    auto result = rx_.try_recv();
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
  }

 private:
  korvalen_base::task::Receiver<RouterEvent> rx_;
};

template <class R>
class EventManager {
 public:
  using Output = korvalen_base::task::Unit;
  using Duration = korvalen_base::task::Duration;

  // Only declared here, because it holds an EventManager by value and that type is incomplete
  // until its class ends.
  struct Parts;

  // Absent period means the default of 10 seconds.
  static Parts create(std::optional<Duration> refresh_interval);

  EventManager(EventManager&&) noexcept = default;
  EventManager& operator=(EventManager&&) noexcept = default;

  // Publishes GracefulShutdown on the first call, ShuttingDown on the second, nothing later.
  void shutdown() {
    // The state moves 0, 1, 2 whether or not the send succeeds, so a notice dropped by a full
    // channel is not sent again by a later call.
    if (shutdown_state_ == 0) {
      (void)status_tx_.try_send(RouterEvent{RouterEvent::GracefulShutdown{}});
      shutdown_state_ = 1;
    } else if (shutdown_state_ == 1) {
      (void)status_tx_.try_send(RouterEvent{RouterEvent::ShuttingDown{}});
      shutdown_state_ = 2;
    }
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    for (;;) {
      // Draining until pending, before the timer is checked, puts announcements already queued
      // into the snapshot of this tick rather than the next.
      auto next = events_rx_.poll_recv(cx);
      if (next.is_pending()) break;
      auto event = next.take();
      // Ready without an event means the channel is closed, and the manager finishes.
      if (!event) return Output{};
      if (auto* client = std::get_if<ClientDestinationStarted>(&*event)) {
        client_destinations_.push_back(std::move(client->name));
      } else if (auto* server = std::get_if<ServerDestinationStarted>(&*event)) {
        server_destinations_.emplace_back(std::move(server->name), std::move(server->address));
      }
    }
    if (timer_.poll(cx).is_pending()) return korvalen_base::task::Pending;

    RouterEvent::Status status;
    // The exchange hands the list over and leaves an empty one, so a destination is reported in
    // one snapshot only. If the send below fails, these names are lost with it.
    status.client_destinations = std::exchange(client_destinations_, {});
    status.server_destinations = std::exchange(server_destinations_, {});
    // Counters are read without a reset, so a dropped snapshot loses no totals. They are loaded
    // one by one, and updates in between can show in some fields and not in others.
    status.bandwidth = load(counters_->bandwidth);
    status.num_routers = load(counters_->num_routers);
    status.num_transit_tunnels = load(counters_->num_transit_tunnels);
    status.num_tunnel_build_failures = load(counters_->num_tunnel_build_failures);
    status.num_tunnels_built = load(counters_->num_tunnels_built);
    status.transit_bandwidth = load(counters_->transit_bandwidth);
    (void)status_tx_.try_send(RouterEvent{std::move(status)});

    // The next period runs from this poll, not from the missed deadline: with 10 seconds, a tick
    // handled at 13 is followed by one due at 23. The new timer is polled at once so that it can
    // wake the task; otherwise Pending would be returned with no wake-up arranged for it.
    timer_ = R::timer(period_);
    (void)timer_.poll(cx);
    return korvalen_base::task::Pending;
  }

 private:
  EventManager(EventHandle<R> own_handle, korvalen_base::task::Receiver<Event> events_rx,
               korvalen_base::task::Sender<RouterEvent> status_tx, std::shared_ptr<Counters> counters, Duration period)
      : own_handle_(std::move(own_handle)),
        events_rx_(std::move(events_rx)),
        status_tx_(std::move(status_tx)),
        counters_(std::move(counters)),
        timer_(R::timer(period)),
        period_(period) {}

  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  static std::uint64_t load(const std::atomic<std::uint64_t>& counter) noexcept {
    return counter.load(std::memory_order_relaxed);
  }

  std::vector<std::string> client_destinations_;
  std::vector<std::pair<std::string, std::string>> server_destinations_;
  // Keeps the event channel open for as long as the manager lives.
  EventHandle<R> own_handle_;
  korvalen_base::task::Receiver<Event> events_rx_;
  korvalen_base::task::Sender<RouterEvent> status_tx_;
  std::shared_ptr<Counters> counters_;
  typename R::Timer timer_;
  Duration period_;
  int shutdown_state_ = 0;
};

template <class R>
struct EventManager<R>::Parts {
  EventManager<R> manager;
  EventSubscriber subscriber;
  EventHandle<R> handle;
};

template <class R>
typename EventManager<R>::Parts EventManager<R>::create(std::optional<Duration> refresh_interval) {
  const Duration period = refresh_interval.value_or(kDefaultRefreshInterval);
  auto [events_tx, events_rx] = korvalen_base::task::channel<Event>(kEventChannelCapacity);
  auto [status_tx, status_rx] = korvalen_base::task::channel<RouterEvent>(kEventChannelCapacity);
  auto counters = std::make_shared<Counters>();
  // Both handles come from the private constructor, which sets no timer; copying a handle would
  // start one. This one copies the sender, so it must be built before the next line moves it.
  EventHandle<R> first(events_tx, counters, period);
  EventHandle<R> own(std::move(events_tx), counters, period);
  return Parts{EventManager<R>(std::move(own), std::move(events_rx), std::move(status_tx), counters, period),
               EventSubscriber(std::move(status_rx)), std::move(first)};
}

}  // namespace korvalen_core::events
