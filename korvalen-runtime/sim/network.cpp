/*
 * Decides which host a packet reaches, whether it can get there and when it arrives. The TCP code
 * asks route() and can_reach() first; arrival() then turns the link settings into a virtual-time
 * stamp, and datagram_fate() draws losses and duplicates. Settings are looked up per directed pair
 * of addresses, while dropped links are kept once per unordered pair. Queueing, burst state and
 * random draws live in a per-direction LinkState that state() creates on first use. Connections
 * are held weakly, so the table of them keeps none alive.
 */
#include "korvalen-runtime/sim/network.hpp"

#include <algorithm>

#include "korvalen-runtime/sim/tcp_connection.hpp"

namespace korvalen_runtime::sim {

namespace {
// Passed as the purpose of a link's seed, so that its stream differs from one made for the same
// addresses with another purpose.
constexpr std::uint64_t kLinkStream = 0x6c696e6b5f726e67ULL;
}

Host& Network::add_host(const korvalen_base::net::IpAddr& ip) {
  if (auto* existing = find(ip)) return *existing;
  hosts_.push_back(std::make_unique<Host>(*world_, ip));
  // The raw pointer stays good when hosts_ grows, because each host has its own allocation and
  // only the unique_ptrs move.
  by_ip_[ip] = hosts_.back().get();
  return *hosts_.back();
}

Host* Network::find(const korvalen_base::net::IpAddr& ip) const {
  auto found = by_ip_.find(ip);
  return found == by_ip_.end() ? nullptr : found->second;
}

Host* Network::route(Host& from, const korvalen_base::net::IpAddr& destination) const {
  if (is_loopback(destination) || is_unspecified(destination)) return &from;
  return find(destination);
}

void Network::set_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b, const LinkConfig& config) {
  // An explicit entry wins over both defaults in link(); with a equal to b it replaces the
  // loopback settings for that host.
  links_[Pair{a, b}] = config;
  links_[Pair{b, a}] = config;
}

const LinkConfig& Network::link(const Host& from, const Host& to) const {
  auto found = links_.find(Pair{from.ip(), to.ip()});
  if (found != links_.end()) return found->second;
  return &from == &to ? loopback_link_ : default_link_;
}

// The pair is stored in sorted order in a set, so restore_link(b, a) undoes drop_link(a, b), and
// one restore undoes repeated drops.
void Network::drop_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) { down_.insert(unordered(a, b)); }
void Network::restore_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) { down_.erase(unordered(a, b)); }

void Network::partition(std::span<const korvalen_base::net::IpAddr> side_a, std::span<const korvalen_base::net::IpAddr> side_b) {
  for (const auto& a : side_a) {
    for (const auto& b : side_b) {
      if (a != b) drop_link(a, b);
    }
  }
}

void Network::heal() { down_.clear(); }

bool Network::can_reach(const Host& from, const Host& to) const {
  if (!from.is_answering() || !to.is_answering()) return false;
  // Dropped links are not consulted for a host talking to itself.
  if (&from == &to) return true;
  return down_.count(unordered(from.ip(), to.ip())) == 0;
}

Network::LinkState& Network::state(const Host& from, const Host& to) {
  const Pair key{from.ip(), to.ip()};
  auto found = link_state_.find(key);
  if (found != link_state_.end()) return found->second;
  // The seed depends on the world's seed and the ordered addresses, not on when the link is first
  // used, so traffic elsewhere does not shift its draws.
  return link_state_.emplace(key, LinkState(Rng::stream_seed(world_->seed(), kLinkStream, {from.ip(), to.ip()})))
      .first->second;
}

std::int64_t Network::arrival(Host& from, const Host& to, std::size_t bytes, bool through_uplink) {
  const LinkConfig& config = link(from, to);
  std::int64_t sent = world_->now_ns();
  // The uplink comes before the link's own queue: the time it returns is the earliest moment the
  // link can start sending.
  if (&from != &to && through_uplink) sent = from.reserve_uplink(sent, bytes);
  if (config.bandwidth == 0 && config.jitter.count() <= 0) return sent + config.latency.count();
  LinkState& link_state = state(from, to);
  if (config.bandwidth != 0) {
    const std::int64_t start = std::max(link_state.busy, sent);
    // Rounded up to whole nanoseconds, in 128 bits so that the product cannot overflow. At
    // 1,000,000 bytes per second, 1500 bytes take 1,500,000 ns; a second such packet sent at the
    // same instant starts when the first ends and leaves the link at 3,000,000 ns.
    const auto transfer = static_cast<std::int64_t>(
        (static_cast<unsigned __int128>(bytes) * 1'000'000'000ULL + config.bandwidth - 1) / config.bandwidth);
    link_state.busy = start + transfer;
    sent = link_state.busy;
  }
  std::int64_t delay = config.latency.count();
  if (config.jitter.count() > 0) {
    // The +1 makes the full jitter a possible draw. The delay is not added to `busy`, so it holds
    // up no later packet, and a later packet can overtake an earlier one.
    delay += static_cast<std::int64_t>(link_state.rng.below(static_cast<std::uint64_t>(config.jitter.count()) + 1));
  }
  return sent + delay;
}

namespace {
bool happens(Rng& rng, double probability) {
  // Certain outcomes take no draw, so they leave the link's stream where it was.
  if (probability <= 0.0) return false;
  if (probability >= 1.0) return true;
  return rng.unit() < probability;
}
}  // namespace

Network::Fate Network::datagram_fate(const Host& from, const Host& to) {
  const LinkConfig& config = link(from, to);
  const bool bursty = config.burst.to_bad > 0.0;
  if (!bursty && config.drop_rate <= 0.0 && config.duplicate_rate <= 0.0) return Fate::Delivered;
  LinkState& link_state = state(from, to);
  // The burst state moves on before the loss is drawn. With to_bad 0.1 and to_good 0.3, a good
  // link turns bad with probability 0.1 and a bad one stays bad with 0.7.
  if (bursty) link_state.bad = happens(link_state.rng, link_state.bad ? 1.0 - config.burst.to_good : config.burst.to_bad);
  if (happens(link_state.rng, link_state.bad ? config.burst.loss_when_bad : config.drop_rate)) return Fate::Lost;
  return happens(link_state.rng, config.duplicate_rate) ? Fate::Duplicated : Fate::Delivered;
}

void Network::track(const std::shared_ptr<TcpConnection>& connection) {
  connections_[connection->id()] = connection;
  // Sweeping only once the table has doubled keeps the cost per connection small: if a sweep
  // leaves 100 entries, the next waits for 200.
  if (connections_.size() >= 64 && connections_.size() >= 2 * connections_after_prune_) {
    std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
    connections_after_prune_ = connections_.size();
  }
}

std::size_t Network::reset_connections(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) {
  const Pair wanted = unordered(a, b);
  // Gathered first, so that no iterator into connections_ is held while reset_both() runs; the
  // shared pointers keep each connection alive until then.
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

void Network::vanish_connections(const Host& host, bool tell_peers) {
  std::vector<std::shared_ptr<TcpConnection>> hit;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto connection = it->second.lock();
    if (!connection) {
      it = connections_.erase(it);
      continue;
    }
    if (&connection->host(0) == &host || &connection->host(1) == &host) hit.push_back(std::move(connection));
    ++it;
  }
  for (auto& connection : hit) {
    // Both sides are tested because a connection from a host to itself has that host at both ends.
    for (int side = 0; side < 2; ++side) {
      if (&connection->host(side) == &host) connection->vanish(side, tell_peers);
    }
  }
}

void Network::clear() {
  // The hosts stay, with their ports emptied, as do the link settings and dropped links.
  connections_.clear();
  link_state_.clear();
  for (auto& host : hosts_) {
    host->tcp_ports().clear();
    host->udp_ports().clear();
  }
}

}  // namespace korvalen_runtime::sim
