/*
 * Routes incoming I2NP messages by type and carries a search reply through to the next step of the
 * query it answers. The queries in active_, keyed by the key looked up, are the state that ties
 * this together: a reply is matched to its entry, the entry is taken out, and the kind of query
 * decides whether it goes back. Lease-set and router-info queries go back with more routers to
 * ask, while the other kinds end with their first accepted reply. Routers we hold no info for are
 * handed to lookup_unknown_routers.
 */
#pragma once
// NetDb: message dispatch and search replies. Included by netdb.hpp.
//
// A search reply counts only when it parses, its key has a running query and, when it came over
// a session, its sender is a floodfill that query asked; only then is the sender credited. At
// most 16 of the routers it names are taken, and none whose key already has a query of its own.

#include "korvalen-core/i2np/database/search_reply.hpp"

namespace korvalen_core::netdb {

// Routers taken from one search reply.
inline constexpr std::size_t kMaxRoutersPerReply = 16;
// Routers a lease-set or router-info query keeps to ask later.
inline constexpr std::size_t kMaxQueryRouters = 256;

// A lookup or search reply that fails to parse gives InvalidData. Messages refused for other
// reasons are counted and still return Ok, so the caller can't tell them from handled ones.
template <class R>
Result<void, Error> NetDb<R>::on_message(i2np::Message message, std::optional<RouterId> sender) {
  router_ctx_.metrics_handle().counter(metrics::kNetDbMessageCount).increment(1);
  korvalen_base::log::LimitScope limited(remote_lines_, started_.elapsed());
  switch (message.message_type) {
    case i2np::MessageType::DatabaseStore:
      return on_database_store(message, sender);
    case i2np::MessageType::DatabaseLookup: {
      if (!floodfill_) {
        KLOG_DEBUG(kNetDbTarget, "ignoring database lookup, not a floodfill");
        refused(metrics::kLookupRefusedNotFloodfill);
        return Ok{};
      }
      router_ctx_.metrics_handle().counter(metrics::kNumQueries).increment(1);
      auto lookup = i2np::database::DatabaseLookup::parse(message.payload);
      if (!lookup) {
        KLOG_WARN_LIMITED(kNetDbTarget, "malformed database lookup received");
        refused(metrics::kLookupRefusedMalformed);
        return err(Error(Error::InvalidData{}));
      }
      // The observer has to run before the next call, which moves the lookup away.
      if (lookup_observer_for_tests) lookup_observer_for_tests(router_ctx_.router_id(), sender, *lookup);
      on_database_lookup(std::move(*lookup));
      return Ok{};
    }
    case i2np::MessageType::DatabaseSearchReply:
      return on_search_reply(message, sender);
    case i2np::MessageType::DeliveryStatus:
      return Ok{};
    default:
      KLOG_WARN_LIMITED(kNetDbTarget, "unsupported message", KV("message_type", i2np::debug(message.message_type)));
      refused(metrics::kMessageRefusedUnsupported);
      return Ok{};
  }
}

// Lease-set and router-info queries may ask several floodfills in turn and keep them in a set.
// Every other kind must have a single floodfill member, or this won't compile.
template <class R>
bool NetDb<R>::asked(const QueryKind<R>& kind, const RouterId& router) const {
  return std::visit(
      [&](const auto& query) {
        using T = std::decay_t<decltype(query)>;
        if constexpr (std::is_same_v<T, typename QueryKind<R>::LeaseSet> ||
                      std::is_same_v<T, typename QueryKind<R>::RouterInfo>) {
          return query.query.queried.contains(router);
        } else {
          return query.floodfill == router;
        }
      },
      kind.value);
}

template <class R>
template <class T>
void NetDb<R>::take_named_routers(Query<R, T>& query, const std::vector<RouterId>& named,
                                  std::vector<RouterId>& unknown) {
  const auto& storage = router_ctx_.profile_storage();
  for (const auto& router : named) {
    // A floodfill names us among the routers near a key we sit close to; we never look ourselves up.
    if (router == router_ctx_.router_id() || query.queried.contains(router)) continue;
    // The cap covers both sets together and is tested before each insert. With 200 candidates and
    // 55 pending, the first new router makes 256 and the next one ends the loop.
    if (query.candidates.size() + query.pending.size() >= kMaxQueryRouters) break;
    if (storage.contains_router(router)) {
      query.candidates.insert(router);
    } else if (query.pending.insert(router).second) {
      unknown.push_back(router);
    }
  }
}

template <class R>
Result<void, Error> NetDb<R>::on_search_reply(const i2np::Message& message, const std::optional<RouterId>& sender) {
  auto reply = i2np::database::DatabaseSearchReply::parse(message.payload);
  if (!reply) {
    KLOG_WARN_LIMITED(kNetDbTarget, "malformed database search reply");
    refused(metrics::kSearchReplyRefusedMalformed);
    return err(Error(Error::InvalidData{}));
  }
  auto it = active_.find(reply->key);
  // A reply for a query that has already ended is normal, so it is dropped without counting a
  // refusal.
  if (it == active_.end()) return Ok{};
  if (sender) {
    if (!asked(it->second, *sender)) {
      KLOG_DEBUG(kNetDbTarget, "search reply from a router that was not asked, dropped", KV("router_id", *sender));
      refused(metrics::kSearchReplyRefusedUnasked);
      return Ok{};
    }
    floodfill_dht_.adjust_score(*sender, 1);
    router_ctx_.profile_storage().lookup_failed(*sender);
  }
  const auto key = reply->key;
  // The query is moved out before erase destroys its entry. Any check that drops a reply must come
  // before this, or the query would be lost.
  auto kind = std::move(it->second);
  active_.erase(it);

  const auto from = RouterId::from(reply->from);
  auto& named = reply->routers;
  // Counted before the cut, so a reply naming 40 routers logs 40 though only the first 16 are
  // kept.
  const auto num_named = named.size();
  if (named.size() > kMaxRoutersPerReply) named.erase(named.begin() + kMaxRoutersPerReply, named.end());

  std::vector<RouterId> unknown;
  if (auto* lease_set = std::get_if<typename QueryKind<R>::LeaseSet>(&kind.value)) {
    auto& query = lease_set->query;
    // Only the selection is cleared; queried stays, which keeps take_named_routers from taking a
    // router already asked.
    query.selected.reset();
    take_named_routers(query, named, unknown);
    KLOG_TRACE(kNetDbTarget, "received `DatabaseSearchReply` for lease set query", KV("key", key_text(key)),
               KV("num_queried", query.queried.size()), KV("unknown", router_list(unknown)));
    active_.insert_or_assign(key, std::move(kind));
    lookup_unknown_routers(unknown, from);
  } else if (auto* router_info = std::get_if<typename QueryKind<R>::RouterInfo>(&kind.value)) {
    auto& query = router_info->query;
    query.selected.reset();
    take_named_routers(query, named, unknown);
    KLOG_TRACE(kNetDbTarget, "received `DatabaseSearchReply` for router info query",
               KV("key", RouterId::from(key).to_string()), KV("num_queried", query.queried.size()),
               KV("unknown", router_list(unknown)));
    // query refers into kind, so it must not be used after this move. Storing the query first also
    // means its key is in active_ again when the lookups start.
    active_.insert_or_assign(key, std::move(kind));
    lookup_unknown_routers(unknown, from);
  } else if (std::holds_alternative<typename QueryKind<R>::Exploration>(kind.value)) {
    KLOG_TRACE(kNetDbTarget, "router exploration succeeded, send database lookups", KV("router_id", from),
               KV("num_routers", num_named));
    const auto& storage = router_ctx_.profile_storage();
    for (auto& router : named) {
      if (router != router_ctx_.router_id() && !storage.contains_router(router)) unknown.push_back(std::move(router));
    }
    // The exploration is not put back: its key stays out of active_, and only the lookups for the
    // new routers go on.
    lookup_unknown_routers(unknown, from);
  } else {
    KLOG_DEBUG(kNetDbTarget, "router info lookup failed", KV("router_id", from), KV("key", RouterId::from(key).text()));
  }
  return Ok{};
}

}  // namespace korvalen_core::netdb
