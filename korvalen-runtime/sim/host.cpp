/*
 * Gives a simulated machine its addresses, its uplink queue and its crash behaviour. Spawned tasks
 * are remembered weakly through adopt, which lets a crash cancel those still alive without the
 * host owning them. The incarnation count ties a crash to the file writers made before it.
 */
#include "korvalen-runtime/sim/host.hpp"

#include <algorithm>

#include "korvalen-runtime/sim/network.hpp"

namespace korvalen_runtime::sim {

namespace {
constexpr std::uint64_t kHostStream = 0x686f73745f726e67ULL;
}

Host::Host(World& world, korvalen_base::net::IpAddr ip)
    : world_(&world),
      ip_(ip),
      name_(ip.to_string()),
      scheduler_(world, this),
      metrics_(std::make_shared<korvalen_base::metrics::Recorder>()),
      rng_(Rng::stream_seed(world.seed(), kHostStream, {ip})) {}

korvalen_base::net::IpAddr Host::source_for(const korvalen_base::net::IpAddr& destination) const {
  if (is_loopback(destination)) return destination;
  if (is_unspecified(destination)) return loopback_like(destination);
  return ip_;
}

bool Host::owns(const korvalen_base::net::IpAddr& ip) const {
  // Checked first because the loopback and unspecified tests accept either family: an IPv6 host
  // must not bind 127.0.0.1.
  if (ip.is_v4() != ip_.is_v4()) return false;
  return ip == ip_ || is_unspecified(ip) || is_loopback(ip);
}

std::int64_t Host::reserve_uplink(std::int64_t now, std::size_t bytes) noexcept {
  if (uplink_ == 0) return now;
  const std::int64_t start = std::max(uplink_busy_, now);
  // Rounds up to whole nanoseconds: 1 byte at 3 bytes per second takes 333,333,334. The 128-bit
  // product cannot overflow for large sizes.
  const auto transfer = static_cast<std::int64_t>(
      (static_cast<unsigned __int128>(bytes) * 1'000'000'000ULL + uplink_ - 1) / uplink_);
  uplink_busy_ = start + transfer;
  return uplink_busy_;
}

void Host::adopt(const std::shared_ptr<korvalen_base::task::TaskBase>& task) {
  tasks_.push_back(task);
  // If 40 tasks survive a prune, the next one waits for 80, which keeps the sweep's cost per task
  // small.
  if (tasks_.size() >= 64 && tasks_.size() >= 2 * tasks_after_prune_) {
    std::erase_if(tasks_, [](const std::weak_ptr<korvalen_base::task::TaskBase>& weak) {
      auto t = weak.lock();
      return !t || t->is_done();
    });
    tasks_after_prune_ = tasks_.size();
  }
}

void Host::crash(CrashKind kind) {
  // Raised before any task is cancelled, so writers destroyed with their tasks already fail the
  // incarnation check.
  ++incarnation_;
  if (world_->network_trace()) {
    world_->trace(name_ + (kind == CrashKind::Killed ? " crashes (killed)" : " crashes (powered off)"));
  }
  world_->network().vanish_connections(*this, kind == CrashKind::Killed);
  // Sockets vanish with the process, before its tasks are even dropped.
  tcp_ports_.clear();
  udp_ports_.clear();
  if (kind == CrashKind::PoweredOff) powered_off_ = true;
  uplink_busy_ = 0;
  std::vector<std::weak_ptr<korvalen_base::task::TaskBase>> tasks;
  tasks.swap(tasks_);
  tasks_after_prune_ = 0;
  for (auto& weak : tasks) {
    if (auto task = weak.lock()) task->cancel();
  }
  world_->settle();
}

}  // namespace korvalen_runtime::sim
