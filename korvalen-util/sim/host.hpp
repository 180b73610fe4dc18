#pragma once
// One simulated machine: an IP address, its own TCP and UDP ports and the tasks that run on it.

#include <memory>
#include <optional>

#include "korvalen-util/metrics/recorder.hpp"
#include "korvalen-util/sim/port_table.hpp"
#include "korvalen-util/sim/world.hpp"
#include "korvalen-util/task/net.hpp"
#include "korvalen-util/task/time.hpp"

namespace korvalen_util::sim {

struct TcpListenerState;
struct UdpSocketState;

class Host {
 public:
  Host(World& world, net::IpAddr ip)
      : world_(&world), ip_(ip), scheduler_(world, this), metrics_(std::make_shared<metrics::Recorder>()) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const net::IpAddr& ip() const noexcept { return ip_; }

  // Starts a detached task on this host; the tasks it spawns run here too.
  template <task::Future F>
  void spawn(F future) {
    world_->spawn_on(scheduler_, std::move(future));
  }
  // Runs the simulation until `future`, run as a task of this host, completes; nullopt when
  // the simulation goes idle or `limit` of virtual time passes first.
  template <task::Future F>
  std::optional<task::OutputOf<F>> block_on(F future, task::Duration limit = task::kFarFuture) {
    return world_->block_on(scheduler_, std::move(future), limit);
  }

  // A host that does not answer drops everything sent to or from it: connects to it time
  // out, its streams stall, its datagrams vanish. Its own tasks keep running.
  void stop_answering() noexcept { answering_ = false; }
  void resume_answering() noexcept { answering_ = true; }
  bool is_answering() const noexcept { return answering_; }

  // What this host's code recorded through the metric handles of SimRuntime::register_metrics.
  metrics::Recorder& metrics() noexcept { return *metrics_; }
  const std::shared_ptr<metrics::Recorder>& metrics_recorder() const noexcept { return metrics_; }

  HostScheduler& scheduler() noexcept { return scheduler_; }
  PortTable<TcpListenerState>& tcp_ports() noexcept { return tcp_ports_; }
  PortTable<UdpSocketState>& udp_ports() noexcept { return udp_ports_; }
  // The address this host sends from towards `destination`.
  net::IpAddr source_for(const net::IpAddr& destination) const;
  // Whether a socket of this host may bind `ip`.
  bool owns(const net::IpAddr& ip) const;

 private:
  World* world_;
  net::IpAddr ip_;
  HostScheduler scheduler_;
  std::shared_ptr<metrics::Recorder> metrics_;
  bool answering_ = true;
  PortTable<TcpListenerState> tcp_ports_;
  PortTable<UdpSocketState> udp_ports_;
};

}  // namespace korvalen_util::sim
