/*
 * Keeps one lease for each inbound tunnel id in an ordered map and, beside it, a lease set held as
 * plain bytes. A built tunnel adds or replaces its lease and gets the full set back; an expiring
 * one is erased. The bytes change through set_lease_set alone, so a change in the leases does not
 * alter them: the caller has to pass in a lease set made from the returned leases. The network
 * callbacks have empty bodies and poll stays pending, so nothing here ends the manager.
 */
#pragma once
// Minimal lease-set manager until the real publisher lands: it keeps the inbound leases and the
// lease set it is given, and publishes nothing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "korvalen-core/netdb/handle/handle.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/profile/profile_storage.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/pool/handle.hpp"
#include "korvalen-util/task/future.hpp"
#include "korvalen-util/task/poll.hpp"

namespace korvalen_core::destination::publisher {

template <class R>
class LeaseSetManager {
 public:
  LeaseSetManager(std::vector<primitives::Lease> leases, primitives::DestinationId destination_id,
                  tunnel::pool::PoolMessageSender pool_sender, std::size_t num_inbound, netdb::NetDbHandle netdb,
                  tunnel::NoiseContext noise, profile::ProfileStorage<R> profile_storage, bool dont_publish,
                  std::vector<std::uint8_t> lease_set)
      : destination_id_(std::move(destination_id)),
        pool_sender_(std::move(pool_sender)),
        num_inbound_(num_inbound),
        netdb_(std::move(netdb)),
        noise_(std::move(noise)),
        profile_storage_(std::move(profile_storage)),
        dont_publish_(dont_publish),
        lease_set_(std::move(lease_set)) {
    // Keyed by tunnel id: if two given leases share an id, the later one is kept.
    for (auto& lease : leases) leases_.insert_or_assign(lease.tunnel_id, std::move(lease));
  }

  // Returns copies of the held leases in tunnel-id order, the new one included. With 1 and 3 held,
  // building 2 returns three leases; building 2 again replaces its lease and still returns three.
  std::vector<primitives::Lease> on_inbound_tunnel_built(primitives::Lease lease) {
    leases_.insert_or_assign(lease.tunnel_id, std::move(lease));
    std::vector<primitives::Lease> all;
    for (const auto& [id, held] : leases_) all.push_back(held);
    return all;
  }
  // Erasing an id that is not held does nothing, so a repeated expiry is harmless.
  void on_inbound_tunnel_expiring(primitives::TunnelId tunnel_id) { leases_.erase(tunnel_id); }
  void on_database_store(const std::array<std::uint8_t, 32>&, const primitives::LeaseSet2&) {}
  void on_database_search_reply(const std::array<std::uint8_t, 32>&, std::vector<primitives::RouterId>) {}

  void set_lease_set(std::vector<std::uint8_t> lease_set) { lease_set_ = std::move(lease_set); }
  // Refers to the member itself, so a later set_lease_set changes what a kept reference shows.
  const std::vector<std::uint8_t>& lease_set() const noexcept { return lease_set_; }
  bool dont_publish() const noexcept { return dont_publish_; }
  bool awaiting_lease_set() const noexcept { return false; }
  void get_closest_floodfills() {}
  void wake() {}

  // Does not keep the context's waker, so whoever polls this must be woken by something else.
  korvalen_util::task::Poll<korvalen_util::task::Unit> poll(korvalen_util::task::Context&) {
    return korvalen_util::task::Pending;
  }

 private:
  primitives::DestinationId destination_id_;
  tunnel::pool::PoolMessageSender pool_sender_;
  std::size_t num_inbound_;
  netdb::NetDbHandle netdb_;
  tunnel::NoiseContext noise_;
  profile::ProfileStorage<R> profile_storage_;
  bool dont_publish_;
  std::vector<std::uint8_t> lease_set_;
  std::map<primitives::TunnelId, primitives::Lease> leases_;
};

}  // namespace korvalen_core::destination::publisher
