#pragma once
// The ports of one protocol on one simulated host. A port is in use for an address when it is
// bound to that address or to the unspecified address (either way round), as on Linux.

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "korvalen-runtime/sim/address.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

// `Owner` is the socket state the port leads to; null marks a port held by an outbound
// connection, which takes nothing in.
template <class Owner>
class PortTable {
 public:
  static constexpr std::uint16_t kFirstEphemeral = 49152;

  // Binds `port` (0: an ephemeral one) on `ip`; the bound port, or 0 when it is in use.
  std::uint16_t bind(const korvalen_base::net::IpAddr& ip, std::uint16_t port, Owner* owner) {
    if (port == 0) port = pick_ephemeral();
    if (port == 0 || in_use(ip, port)) return 0;
    ports_[port].push_back(Binding{ip, owner});
    return port;
  }

  void unbind(const korvalen_base::net::IpAddr& ip, std::uint16_t port, const Owner* owner) {
    auto found = ports_.find(port);
    if (found == ports_.end()) return;
    auto& list = found->second;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Binding& b) { return b.ip == ip && b.owner == owner; });
    if (it != list.end()) list.erase(it);
    if (list.empty()) ports_.erase(found);
  }

  // The socket that takes packets sent to (ip, port), or null.
  Owner* find(const korvalen_base::net::IpAddr& ip, std::uint16_t port) const {
    auto found = ports_.find(port);
    if (found == ports_.end()) return nullptr;
    for (const auto& b : found->second) {
      if (b.owner != nullptr && (b.ip == ip || (is_unspecified(b.ip) && b.ip.is_v4() == ip.is_v4()))) return b.owner;
    }
    return nullptr;
  }

  void clear() { ports_.clear(); }

 private:
  struct Binding {
    korvalen_base::net::IpAddr ip;
    Owner* owner;
  };

  bool in_use(const korvalen_base::net::IpAddr& ip, std::uint16_t port) const {
    auto found = ports_.find(port);
    if (found == ports_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const Binding& b) {
      return b.ip.is_v4() == ip.is_v4() && (b.ip == ip || is_unspecified(b.ip) || is_unspecified(ip));
    });
  }

  std::uint16_t pick_ephemeral() {
    constexpr int kRange = 65536 - kFirstEphemeral;
    for (int tries = 0; tries < kRange; ++tries) {
      const std::uint16_t candidate = next_ephemeral_;
      next_ephemeral_ = next_ephemeral_ == 65535 ? kFirstEphemeral : static_cast<std::uint16_t>(next_ephemeral_ + 1);
      if (ports_.find(candidate) == ports_.end()) return candidate;
    }
    return 0;
  }

  std::map<std::uint16_t, std::vector<Binding>> ports_;
  std::uint16_t next_ephemeral_ = kFirstEphemeral;
};

}  // namespace korvalen_runtime::sim
