#pragma once
// The cloves of a garlic message that reached a LocalDestination: lease sets that remotes send
// about themselves go into the cache (a newer one replaces the cached one, keeping its leases
// for routing paths chosen on them), Data cloves give the owner's payloads, the rest is dropped.

#include "korvalen-core/destination/local/local_destination.hpp"
#include "korvalen-core/i2np/database/store.hpp"

namespace korvalen_core::destination {

template <class R>
typename LocalDestination<R>::Payloads LocalDestination<R>::on_garlic_message(
    std::vector<session::OwnedGarlicClove> cloves) {
  Payloads payloads;
  for (auto& clove : cloves) {
    switch (clove.message_type) {
      case i2np::MessageType::DatabaseStore: {
        KLOG_DEBUG(kTarget, "remote lease set received", KV("local", destination_id_));
        auto store = i2np::database::DatabaseStore::parse<R>(clove.message_body);
        auto* lease_set = store ? std::get_if<primitives::LeaseSet2>(&store->payload.value) : nullptr;
        if (!lease_set) {
          ++counters_.ignored_cloves;
          warn_limited(ignored_store_log_, "ignoring `DatabaseStore`",
                       KV("database_store", store ? store->debug() : std::string("None")));
          break;
        }
        const auto remote = lease_set->header.destination.id();
        KLOG_TRACE(kTarget, "store lease set for remote destination", KV("local", destination_id_),
                   KV("remote", remote));
        auto leases = lease_set->leases;
        const auto stored = remote_lease_sets_.store_pushed(remote, std::move(*lease_set));
        if (stored == Cache::Stored::Older || stored == Cache::Stored::OverCap) {
          KLOG_DEBUG(kTarget, stored == Cache::Stored::Older ? "older remote lease set not stored"
                                                             : "too many remote lease sets, not stored",
                     KV("local", destination_id_), KV("remote", remote));
          break;
        }
        routing_path_manager_.on_lease_set_query_result(remote, std::move(leases));
        break;
      }
      case i2np::MessageType::Data: {
        if (clove.message_body.size() < 5) {
          ++counters_.ignored_cloves;
          warn_limited(empty_data_log_, "empty i2np data message");
          break;
        }
        clove.message_body.erase(clove.message_body.begin(), clove.message_body.begin() + 4);
        payloads.push_back(std::move(clove.message_body));
        break;
      }
      default:
        KLOG_DEBUG(kTarget, "unhandled message type", KV("local", destination_id_),
                   KV("msg_type", i2np::debug(clove.message_type)));
        break;
    }
  }
  return payloads;
}

}  // namespace korvalen_core::destination
