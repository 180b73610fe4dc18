#pragma once
// One simulated machine: an IP address, its own TCP and UDP ports and the tasks that run on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/file_store.hpp"
#include "korvalen-runtime/sim/port_table.hpp"
#include "korvalen-runtime/sim/rng.hpp"
#include "korvalen-runtime/sim/world.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_runtime::sim {

struct TcpListenerState;
struct UdpSocketState;

// How a crash looks from the network.
enum class CrashKind : std::uint8_t {
  // The process is killed (SIGKILL): the machine's kernel answers for it, so every connection of
  // the host is reset towards its peer and later connects are refused.
  Killed,
  // The machine loses power: nothing answers, peers see silence until the host comes back.
  PoweredOff,
};

class Host {
 public:
  Host(World& world, korvalen_base::net::IpAddr ip);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const korvalen_base::net::IpAddr& ip() const noexcept { return ip_; }
  // The address as text, for log lines and traces.
  const std::string& name() const noexcept { return name_; }

  // Starts a detached task on this host; the tasks it spawns run here too.
  template <korvalen_base::task::Future F>
  void spawn(F future) {
    world_->spawn_on(scheduler_, std::move(future));
  }
  // Runs the simulation until `future`, run as a task of this host, completes; nullopt when
  // the simulation goes idle or `limit` of virtual time passes first.
  template <korvalen_base::task::Future F>
  std::optional<korvalen_base::task::OutputOf<F>> block_on(F future, korvalen_base::task::Duration limit = korvalen_base::task::kFarFuture) {
    return world_->block_on(scheduler_, std::move(future), limit);
  }

  // A host that does not answer drops everything sent to or from it: connects to it time
  // out, its streams stall, its datagrams vanish. Its own tasks keep running.
  void stop_answering() noexcept { answering_ = false; }
  void resume_answering() noexcept { answering_ = true; }
  bool is_answering() const noexcept { return answering_ && !powered_off_; }

  // Ends everything running on this host at once, as a crash does: its tasks are dropped at
  // their current suspension point and never polled again, its listeners and UDP sockets are
  // gone, its connections are reset (Killed) or fall silent (PoweredOff), and file writers still
  // holding unflushed data lose it. The file store keeps what was written. Start the host's
  // programs again with spawn (after restart() for a powered-off host).
  void crash(CrashKind kind = CrashKind::Killed);
  // A powered-off host answers again; nothing of its old connections comes back.
  void restart() noexcept { powered_off_ = false; }
  // How often this host crashed; file writers of an earlier life write nothing.
  std::uint64_t incarnation() const noexcept { return incarnation_; }
  // What survives a crash (see file_store.hpp).
  FileStore& files() noexcept { return files_; }

  // The offset of this host's wall clock (SimRuntime::time_since_epoch for its tasks) from the
  // simulation's; negative for a clock that is behind.
  void set_clock_offset(korvalen_base::task::Duration offset) noexcept { clock_offset_ = offset; }
  korvalen_base::task::Duration clock_offset() const noexcept { return clock_offset_; }

  // Bytes per second the host's uplink sends, 0 for unlimited: everything the host sends, to
  // any peer, queues behind what it sent before.
  void set_uplink(std::uint64_t bytes_per_second) noexcept { uplink_ = bytes_per_second; }
  std::uint64_t uplink() const noexcept { return uplink_; }
  // When the uplink is free again for a packet of `bytes` offered at `now` (nanoseconds), and
  // books it.
  std::int64_t reserve_uplink(std::int64_t now, std::size_t bytes) noexcept;
  // The largest IP packet (header included) this host sends or receives; 0 for no limit. UDP
  // datagrams above the smaller MTU of the two ends are dropped on the way.
  void set_mtu(std::size_t bytes) noexcept { mtu_ = bytes; }
  std::size_t mtu() const noexcept { return mtu_; }

  // The host's own random stream (SimRuntime::random_u64 and fill_random for its tasks).
  Rng& rng() noexcept { return rng_; }

  // Remembers a task started on this host, so that a crash can end it.
  void adopt(const std::shared_ptr<korvalen_base::task::TaskBase>& task);

  // What this host's code recorded through the metric handles of SimRuntime::register_metrics.
  korvalen_base::metrics::Recorder& metrics() noexcept { return *metrics_; }
  const std::shared_ptr<korvalen_base::metrics::Recorder>& metrics_recorder() const noexcept { return metrics_; }

  HostScheduler& scheduler() noexcept { return scheduler_; }
  PortTable<TcpListenerState>& tcp_ports() noexcept { return tcp_ports_; }
  PortTable<UdpSocketState>& udp_ports() noexcept { return udp_ports_; }
  // The address this host sends from towards `destination`.
  korvalen_base::net::IpAddr source_for(const korvalen_base::net::IpAddr& destination) const;
  // Whether a socket of this host may bind `ip`.
  bool owns(const korvalen_base::net::IpAddr& ip) const;

 private:
  World* world_;
  korvalen_base::net::IpAddr ip_;
  std::string name_;
  HostScheduler scheduler_;
  std::shared_ptr<korvalen_base::metrics::Recorder> metrics_;
  bool answering_ = true;
  bool powered_off_ = false;
  std::uint64_t incarnation_ = 0;
  korvalen_base::task::Duration clock_offset_{0};
  std::uint64_t uplink_ = 0;
  std::int64_t uplink_busy_ = 0;
  std::size_t mtu_ = 0;
  Rng rng_;
  FileStore files_;
  std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> tasks_;
  std::size_t tasks_after_prune_ = 0;
  PortTable<TcpListenerState> tcp_ports_;
  PortTable<UdpSocketState> udp_ports_;
};

}  // namespace korvalen_runtime::sim
