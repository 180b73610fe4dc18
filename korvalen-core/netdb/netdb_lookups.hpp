#pragma once
// NetDb: answering lookups as a floodfill. Included by netdb.hpp.
//
// A stored router info or lease set goes back as one DatabaseStore of the bytes as received; a
// missing one as a search reply naming at most five floodfills; an exploration as a search reply
// naming at most five other routers whose router infos it holds. A reply to a router goes straight into its session without
// a dial (exploration replies excepted); a reply to a tunnel goes through the exploratory pool,
// pinned to our outbound tunnels in turn.

namespace korvalen_core::netdb {

inline constexpr std::size_t kMaxAnswerRouters = 5;

template <class R>
void NetDb<R>::on_database_lookup(i2np::database::DatabaseLookup lookup) {
  using i2np::database::LookupType;
  switch (lookup.lookup) {
    case LookupType::LeaseSet:
      on_stored_entry_lookup(lookup.key, lookup.reply, lookup.ignore, false);
      break;
    case LookupType::Router:
      on_stored_entry_lookup(lookup.key, lookup.reply, lookup.ignore, true);
      break;
    case LookupType::Exploration:
      on_exploration_lookup(lookup.key, lookup.reply, lookup.ignore);
      break;
    case LookupType::Normal:
      KLOG_WARN_LIMITED(kNetDbTarget, "unsupported lookup kind", KV("kind", i2np::database::debug(lookup.lookup)));
      refused(metrics::kLookupRefusedUnsupported);
      break;
  }
}

template <class R>
void NetDb<R>::on_stored_entry_lookup(const KeyBytes& key, const LookupReply& reply, const RouterSet& ignore,
                                      bool router_info) {
  const std::vector<std::uint8_t>* raw = nullptr;
  if (router_info) {
    if (const auto* entry = router_infos_.find(key)) raw = &entry->raw;
  } else if (const auto* entry = lease_sets_.find(key)) {
    raw = &entry->raw;
  }
  if (raw) {
    KLOG_TRACE(kNetDbTarget, router_info ? "router info found from local storage" : "lease set found from local storage",
               KV("key", key_prefix_text(key)));
    send_lookup_answer(i2np::MessageType::DatabaseStore, entry_store_payload(key, router_info, *raw), reply);
    return;
  }
  KLOG_TRACE(kNetDbTarget,
             router_info ? "router info not found from local storage" : "lease set not found from local storage",
             KV("key", key_prefix_text(key)));
  const auto closest = closest_floodfills_excluding<R>(floodfill_dht_, key, kMaxAnswerRouters, ignore);
  send_lookup_answer(i2np::MessageType::DatabaseSearchReply,
                     search_reply_payload(key, closest, router_ctx_.router_id()), reply);
}

template <class R>
void NetDb<R>::send_lookup_answer(i2np::MessageType type, std::span<const std::uint8_t> payload,
                                  const LookupReply& reply) {
  const auto expiration = R::time_since_epoch() + kLookupExpiration;
  if (const auto* router = std::get_if<LookupReply::Router>(&reply.value)) {
    auto sent = service_.send(router->router_id, wrap_short_message(type, message_id(), expiration, payload));
    if (!sent.ok()) {
      KLOG_DEBUG(kNetDbTarget, "failed to send database lookup reply to router", KV("router_id", router->router_id),
                 KV("error", error::debug(sent.error().error)));
    }
    return;
  }
  const auto& tunnel = std::get<LookupReply::Tunnel>(reply.value);
  auto sent = send_through_outbound_tunnel(tunnel.router_id, tunnel.tunnel_id,
                                           wrap_standard_message(type, message_id(), expiration, payload));
  if (!sent.ok()) {
    KLOG_DEBUG(kNetDbTarget, "failed to send database lookup reply to tunnel", KV("router_id", tunnel.router_id),
               KV("tunnel_id", tunnel.tunnel_id.value()), KV("error", error::debug(sent.error())));
  }
}

template <class R>
void NetDb<R>::on_exploration_lookup(const KeyBytes& key, const LookupReply& reply, const RouterSet& ignore) {
  if (!router_dht_) {
    KLOG_WARN_LIMITED(kNetDbTarget, "ignore router exploration, not a floodfill");
    refused(metrics::kLookupRefusedUnsupported);
    return;
  }
  // The asker looks the named routers up here, so only routers whose router info we hold can be
  // named; an entry whose router info we do not hold (never stored, or pruned) gives its slot
  // back, so that a router stored with us later can take it.
  std::vector<RouterId> unheld;
  const auto routers = router_dht_->closest_with_ignore(routing_key<R>(key), kMaxAnswerRouters, [&](const RouterId& id) {
    if (ignore.contains(id)) return true;
    if (router_infos_.find(key_bytes_of(id))) return false;
    unheld.push_back(id);
    return true;
  });
  for (const auto& id : unheld) (void)router_dht_->remove_router(id);
  KLOG_TRACE(kNetDbTarget, "send router exploration reply", KV("num_routers", routers.size()));
  const auto payload = search_reply_payload(key, routers, router_ctx_.router_id());
  const auto expiration = R::time_since_epoch() + kLookupExpiration;
  if (const auto* router = std::get_if<LookupReply::Router>(&reply.value)) {
    send_message({router->router_id},
                 wrap_short_message(i2np::MessageType::DatabaseSearchReply, message_id(), expiration, payload));
    return;
  }
  const auto& tunnel = std::get<LookupReply::Tunnel>(reply.value);
  send_to_reply_tunnel(tunnel.router_id, tunnel.tunnel_id,
                       wrap_standard_message(i2np::MessageType::DatabaseSearchReply, message_id(), expiration, payload),
                       expiration);
}

}  // namespace korvalen_core::netdb
