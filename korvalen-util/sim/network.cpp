/*
 * Keeps the simulated hosts and decides whether, when and with what loss traffic passes between
 * them. Link settings and bandwidth queues are kept per direction, cut links per unordered pair of
 * addresses. TCP connections are held weakly, so a pair's connections can be reset together
 * without being kept alive here.
 */
#include "korvalen-util/sim/network.hpp"

#include <algorithm>

#include "korvalen-util/sim/tcp_connection.hpp"

namespace korvalen_util::sim {

Host& Network::add_host(const net::IpAddr& ip) {
  if (auto* existing = find(ip)) return *existing;
  hosts_.push_back(std::make_unique<Host>(*world_, ip));
  by_ip_[ip] = hosts_.back().get();
  return *hosts_.back();
}

Host* Network::find(const net::IpAddr& ip) const {
  auto found = by_ip_.find(ip);
  return found == by_ip_.end() ? nullptr : found->second;
}

// Loopback and unspecified destinations stay on the sender; null means no host has the address.
Host* Network::route(Host& from, const net::IpAddr& destination) const {
  if (is_loopback(destination) || is_unspecified(destination)) return &from;
  return find(destination);
}

void Network::set_link(const net::IpAddr& a, const net::IpAddr& b, const LinkConfig& config) {
  links_[Pair{a, b}] = config;
  links_[Pair{b, a}] = config;
}

const LinkConfig& Network::link(const Host& from, const Host& to) const {
  // An explicit setting wins, even for a host talking to itself.
  auto found = links_.find(Pair{from.ip(), to.ip()});
  if (found != links_.end()) return found->second;
  return &from == &to ? loopback_link_ : default_link_;
}

void Network::drop_link(const net::IpAddr& a, const net::IpAddr& b) { down_.insert(unordered(a, b)); }
void Network::restore_link(const net::IpAddr& a, const net::IpAddr& b) { down_.erase(unordered(a, b)); }

void Network::partition(std::span<const net::IpAddr> side_a, std::span<const net::IpAddr> side_b) {
  for (const auto& a : side_a) {
    for (const auto& b : side_b) {
      if (a != b) drop_link(a, b);
    }
  }
}

void Network::heal() { down_.clear(); }

bool Network::can_reach(const Host& from, const Host& to) const {
  if (!from.is_answering() || !to.is_answering()) return false;
  if (&from == &to) return true;
  return down_.count(unordered(from.ip(), to.ip())) == 0;
}

// Each call on a limited link reserves transfer time, so it must run once per packet. At 1000
// bytes per second, two 500-byte packets sent at time 0 finish leaving at 0.5 s and 1 s; latency
// and jitter come on top.
std::int64_t Network::arrival(const Host& from, const Host& to, std::size_t bytes) {
  const LinkConfig& config = link(from, to);
  std::int64_t sent = world_->now_ns();
  if (config.bandwidth != 0) {
    auto& busy = link_busy_[Pair{from.ip(), to.ip()}];
    const std::int64_t start = std::max(busy, sent);
    // Rounded up to whole nanoseconds: 1 byte at 3 bytes per second takes 333,333,334. The product
    // is 128-bit because 64 bits overflow from about 18 GB.
    const auto transfer = static_cast<std::int64_t>(
        (static_cast<unsigned __int128>(bytes) * 1'000'000'000ULL + config.bandwidth - 1) / config.bandwidth);
    busy = start + transfer;
    sent = busy;
  }
  std::int64_t delay = config.latency.count();
  if (config.jitter.count() > 0) {
    // The bound is exclusive, so the added 1 makes the full jitter possible.
    delay += static_cast<std::int64_t>(world_->link_rng().below(static_cast<std::uint64_t>(config.jitter.count()) + 1));
  }
  return sent + delay;
}

bool Network::drops_datagram(const Host& from, const Host& to) {
  const double rate = link(from, to).drop_rate;
  // Rates of 0 and 1 draw no random number, so such links leave the seeded sequence untouched.
  if (rate <= 0.0) return false;
  if (rate >= 1.0) return true;
  return world_->link_rng().unit() < rate;
}

void Network::track(const std::shared_ptr<TcpConnection>& connection) {
  connections_[connection->id()] = connection;
  // Sweeping only after the map has doubled keeps the cost per connection low: with 40 survivors,
  // the next sweep comes at 80.
  if (connections_.size() >= 64 && connections_.size() >= 2 * connections_after_prune_) {
    std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
    connections_after_prune_ = connections_.size();
  }
}

std::size_t Network::reset_connections(const net::IpAddr& a, const net::IpAddr& b) {
  const Pair wanted = unordered(a, b);
  // Matches are collected as owning pointers and reset after the walk, so a reset cannot disturb
  // the iteration.
  std::vector<std::shared_ptr<TcpConnection>> hit;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto connection = it->second.lock();
    if (!connection) {
      it = connections_.erase(it);
      continue;
    }
    if (unordered(connection->host(0).ip(), connection->host(1).ip()) == wanted) hit.push_back(connection);
    ++it;
  }
  std::size_t count = 0;
  for (auto& connection : hit) {
    if (connection->reset_both()) ++count;
  }
  return count;
}

void Network::clear() {
  connections_.clear();
  link_busy_.clear();
  for (auto& host : hosts_) {
    host->tcp_ports().clear();
    host->udp_ports().clear();
  }
}

}  // namespace korvalen_util::sim
