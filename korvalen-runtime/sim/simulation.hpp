#pragma once
// A deterministic simulation of a network of hosts, run on one thread with virtual time.
//
//   Simulation sim(42);
//   Host& a = sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1));
//   Host& b = sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 2));
//   sim.set_default_link({.latency = 20ms, .jitter = 5ms});
//   b.spawn(server<SimRuntime>());
//   auto reply = a.block_on(client<SimRuntime>());
//
// Nothing happens outside the run functions. Ready tasks run in the order they were woken;
// when none is ready the clock jumps to the next timed event (a timer deadline, a packet
// arrival). Same seed and same program give the same run, event for event: compare traces.
//
// Sockets, timers and task sets must not outlive the simulation (declare the simulation first);
// destroying it cancels every task still running.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/instant.hpp"
#include "korvalen-runtime/sim/link.hpp"
#include "korvalen-runtime/sim/network.hpp"
#include "korvalen-runtime/sim/trace.hpp"
#include "korvalen-runtime/sim/world.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/task.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  std::uint64_t seed() const noexcept { return world_->seed(); }

  // Adds a host with its own address; an address that is taken gives the existing host.
  Host& add_host(const korvalen_base::net::IpAddr& ip) { return world_->network().add_host(ip); }
  Host* host(const korvalen_base::net::IpAddr& ip) const { return world_->network().find(ip); }

  // A detached task on no host (it has timers but no sockets); for drivers of a test.
  template <korvalen_base::task::Future F>
  void spawn(F future) {
    world_->spawn_on(world_->root_scheduler(), std::move(future));
  }
  // Runs until `future` (on no host) completes; nullopt when everything went idle or `limit`
  // of virtual time passed first.
  template <korvalen_base::task::Future F>
  std::optional<korvalen_base::task::OutputOf<F>> block_on(F future, korvalen_base::task::Duration limit = korvalen_base::task::kFarFuture) {
    return world_->block_on(world_->root_scheduler(), std::move(future), limit);
  }

  // Runs until no task is ready and no event is pending (periodic timers never let this end).
  void run_until_idle();
  // Runs for `duration` of virtual time; the clock then reads exactly now + duration.
  void run_for(korvalen_base::task::Duration duration);
  // Runs until `done` holds (checked after every task poll and event) or `limit` of virtual
  // time has passed or nothing is left to do; whether `done` holds.
  bool run_until(const std::function<bool()>& done, korvalen_base::task::Duration limit);

  SimInstant now() const noexcept { return SimInstant(world_->now_ns()); }
  // Virtual time since the start.
  korvalen_base::task::Duration elapsed() const noexcept { return korvalen_base::task::Duration(world_->now_ns()); }
  // The wall clock (time since the UNIX epoch) at virtual time 0; fixed by default.
  void set_wall_clock_start(korvalen_base::task::Duration since_epoch) noexcept { world_->set_wall_start_ns(since_epoch.count()); }

  // Appends an event at the current virtual time.
  void trace(std::string text) { world_->trace(std::move(text)); }
  const Trace& trace_events() const noexcept { return world_->trace_events(); }
  // Also records connects, accepts, resets and every delivered segment and datagram.
  void set_network_trace(bool on) noexcept { world_->set_network_trace(on); }

  // Links and faults.
  void set_default_link(const LinkConfig& config) { world_->network().set_default_link(config); }
  void set_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b, const LinkConfig& config) {
    world_->network().set_link(a, b, config);
  }
  void drop_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) { world_->network().drop_link(a, b); }
  void restore_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) { world_->network().restore_link(a, b); }
  void partition(std::span<const korvalen_base::net::IpAddr> side_a, std::span<const korvalen_base::net::IpAddr> side_b) {
    world_->network().partition(side_a, side_b);
  }
  void heal() { world_->network().heal(); }
  std::size_t reset_connections(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) {
    return world_->network().reset_connections(a, b);
  }
  // Runs `action` when the virtual clock reaches now + `delay` (a crash, a link change), in the
  // order of every other event; never from a task of a host the action crashes.
  void at(korvalen_base::task::Duration delay, std::function<void()> action) {
    world_->schedule_after(delay, std::move(action));
  }

  // What code on no host recorded through SimRuntime::register_metrics handles.
  korvalen_base::metrics::Recorder& metrics() noexcept { return *world_->root_metrics(); }
  std::size_t pending_events() const noexcept { return world_->pending_events(); }
  World& world() noexcept { return *world_; }

 private:
  std::unique_ptr<World> world_;
  World::Enter enter_world_;
  korvalen_base::task::Scheduler::Enter enter_scheduler_;
};

}  // namespace korvalen_runtime::sim
