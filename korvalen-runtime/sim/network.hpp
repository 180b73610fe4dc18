#pragma once
// The simulated network: the hosts by address, the behaviour of the links between them, the
// faults injected into it, and the live TCP connections (for resetting them from outside).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-runtime/sim/host.hpp"
#include "korvalen-runtime/sim/link.hpp"
#include "korvalen-runtime/sim/rng.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

class TcpConnection;

class Network {
 public:
  explicit Network(World& world) : world_(&world) {}

  // Adds a host; an address that is taken gives the existing host.
  Host& add_host(const korvalen_base::net::IpAddr& ip);
  Host* find(const korvalen_base::net::IpAddr& ip) const;
  // The host that packets from `from` to `destination` reach: `from` itself for loopback and
  // unspecified addresses, null when no host has the address.
  Host* route(Host& from, const korvalen_base::net::IpAddr& destination) const;

  void set_default_link(const LinkConfig& config) { default_link_ = config; }
  // Sets both directions between a and b.
  void set_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b, const LinkConfig& config);
  const LinkConfig& link(const Host& from, const Host& to) const;

  void drop_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b);
  void restore_link(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b);
  // Cuts every link between a host of `side_a` and a host of `side_b`.
  void partition(std::span<const korvalen_base::net::IpAddr> side_a, std::span<const korvalen_base::net::IpAddr> side_b);
  // Restores every dropped link.
  void heal();
  // Both hosts answer and the link between them is up.
  bool can_reach(const Host& from, const Host& to) const;

  // When a packet of `bytes` sent now from `from` to `to` arrives (nanoseconds), after the
  // link's queueing, serialisation, latency and jitter.
  // A copy the network made (`through_uplink` false) does not take the sender's uplink again.
  std::int64_t arrival(Host& from, const Host& to, std::size_t bytes, bool through_uplink = true);
  // What becomes of a datagram sent now from `from` to `to` on the link.
  enum class Fate : std::uint8_t { Delivered, Lost, Duplicated };
  Fate datagram_fate(const Host& from, const Host& to);

  void track(const std::shared_ptr<TcpConnection>& connection);
  // Resets every live connection between the two hosts; both ends fail their next operation.
  std::size_t reset_connections(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b);
  // The ends on `host` of all its connections vanish (TcpConnection::vanish).
  void vanish_connections(const Host& host, bool tell_peers);

  // Drops everything (the world is being torn down).
  void clear();

 private:
  using Pair = std::pair<korvalen_base::net::IpAddr, korvalen_base::net::IpAddr>;
  static Pair unordered(const korvalen_base::net::IpAddr& a, const korvalen_base::net::IpAddr& b) { return a < b ? Pair{a, b} : Pair{b, a}; }

  World* world_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::map<korvalen_base::net::IpAddr, Host*> by_ip_;
  LinkConfig default_link_;
  LinkConfig loopback_link_{korvalen_base::task::Duration(0), korvalen_base::task::Duration(0), 0, 0.0};
  std::map<Pair, LinkConfig> links_;        // directed
  // What one direction of a link remembers between packets.
  struct LinkState {
    explicit LinkState(std::uint64_t seed) noexcept : rng(seed) {}
    std::int64_t busy = 0;  // when the link finishes sending
    bool bad = false;       // burst loss state
    Rng rng;                // jitter, losses, duplicates of this direction only
  };
  LinkState& state(const Host& from, const Host& to);

  std::map<Pair, LinkState> link_state_;  // directed
  std::set<Pair> down_;                     // unordered
  std::map<std::uint64_t, std::weak_ptr<TcpConnection>> connections_;
  std::size_t connections_after_prune_ = 0;
};

}  // namespace korvalen_runtime::sim
