#pragma once
// NetDb: exploration, pruning and store maintenance. Included by netdb.hpp.
//
// An exploration asks a floodfill (the one closest to a second random key) for routers near a
// random key, through the exploratory tunnels or, while there are none, directly; it is never
// retried.

namespace korvalen_core::netdb {

template <class R>
void NetDb<R>::explore() {
  KeyBytes key;
  R::fill_random(key);
  // The floodfill is chosen by a second random key. Floodfills keep the router infos whose
  // routing keys are near their own hashes, while an answer names the routers whose hashes are
  // near the key: the floodfill closest to the key itself may hold none of the routers near it,
  // and a router whose router info is held only by floodfills far from its hash would never be
  // named. Asking each floodfill about every part of the key space reaches all of them.
  KeyBytes chooser;
  R::fill_random(chooser);
  auto closest = closest_floodfills<R>(floodfill_dht_, chooser, 1);
  if (closest.empty()) {
    KLOG_DEBUG(kNetDbTarget, "cannot perform router exploration, no floodfills");
    return;
  }
  const auto floodfill = std::move(closest.front());
  KLOG_TRACE(kNetDbTarget, "send router exploration query", KV("floodfill", floodfill));
  if (active_.size() >= kMaxActiveQueries) {
    KLOG_DEBUG(kNetDbTarget, "too many active queries, router exploration skipped");
    return;
  }
  const auto now = R::time_since_epoch();
  const auto expiration = now + kLookupExpiration;
  auto choice = tunnel_selector_.choose();
  if (!choice.ok()) {
    send_message({floodfill},
                 wrap_short_message(i2np::MessageType::DatabaseLookup, message_id(), expiration,
                                    direct_exploration_lookup_payload(key, router_ctx_.router_id())),
                 expiration);
  } else {
    auto message = wrap_standard_message(i2np::MessageType::DatabaseLookup, message_id(), expiration,
                                         exploration_lookup_payload(key, choice.value().inbound));
    auto sent = tunnel::pool::TunnelSender::create(exploratory_pool_handle_, std::move(message))
                    .router_delivery(floodfill)
                    .with_outbound_tunnel(choice.value().outbound)
                    .try_send();
    if (!sent.ok()) {
      KLOG_DEBUG(kNetDbTarget, "failed to send router exploration query", KV("error", error::debug(sent.error())));
      return;
    }
  }
  active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::Exploration{floodfill}});
  arm_query_timer(key);
}

template <class R>
void NetDb<R>::maintain() {
  prune_lease_sets();
  prune_router_infos();
}

template <class R>
void NetDb<R>::prune_lease_sets() {
  const auto now = detail::whole_seconds(R::time_since_epoch());
  const auto pruned = lease_sets_.remove_if([&](const StoredLeaseSet& entry) { return entry.expires < now; });
  if (pruned > 0) KLOG_TRACE(kNetDbTarget, "pruned expired lease sets", KV("num_pruned", pruned));
}

template <class R>
void NetDb<R>::prune_router_infos() {
  const auto now = R::time_since_epoch();
  const auto pruned = router_infos_.remove_if([&](const StoredRouterInfo& entry) {
    return detail::published_at(entry.published_ms) + kRouterInfoLifetime < now;
  });
  if (pruned > 0) KLOG_TRACE(kNetDbTarget, "pruned stale router infos", KV("num_pruned", pruned));
}

}  // namespace korvalen_core::netdb
