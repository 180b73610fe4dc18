/*
 * Takes a DatabaseStore message from parsing to its end. on_database_store checks the message,
 * takes a running query for its key out of active_, and picks a handler by payload type and query
 * kind. Unsolicited entries are checked, kept, acknowledged and flooded in that order, and their
 * checks come before any change to the routing tables, the entry stores or the profile storage, so
 * a refused entry leaves those as they were. Query replies go to the query's subscribers or the
 * profile storage and are neither acknowledged nor flooded.
 */
#pragma once
// NetDb: DatabaseStore handling. Included by netdb.hpp.
//
// Every router learns unsolicited router infos; a floodfill also keeps router infos and lease
// sets, acknowledges a store that asks for it and floods it, as received, to the three floodfills
// closest to its key. A store answering one of our queries ends that query.

#include <algorithm>
#include <chrono>

namespace korvalen_core::netdb {

// A router info is fresh for this long after its publication.
inline constexpr Duration kRouterInfoLifetime = std::chrono::seconds(3600);
// Publication times further ahead of our clock are refused.
inline constexpr Duration kMaxPublishedAhead = std::chrono::seconds(600);
// Lease ends further ahead are refused; a stored lease set expires at the latest this long
// after it was stored.
inline constexpr Duration kMaxLeaseAhead = std::chrono::seconds(1200);
inline constexpr std::size_t kFloodFanOut = 3;

namespace detail {

// A publication time in milliseconds from a router info. Its 64 bits reach far beyond what a
// nanosecond count holds: later times are held at the year 2116 (still refused as
// future), so that neither the conversion nor adding a lifetime to it overflows.
inline Duration published_at(std::uint64_t published_ms) {
  // Works out to 4'611'686'018'427 ms, half of what the nanosecond count can hold; the other half
  // leaves room for adding a lifetime.
  constexpr auto kLatestMs = static_cast<std::uint64_t>(Duration::max().count() / 2 / 1'000'000);
  // The minimum is taken while the value is still unsigned; cast first, a time with its top bit
  // set would turn negative and look long past instead of far ahead.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(published_ms, kLatestMs)));
}

inline Duration published_at(const primitives::RouterInfo& info) { return published_at(info.published); }

// Drops the fraction, so 1999 ms gives 1; the results are compared with lease set header fields,
// which count whole seconds.
inline std::uint64_t whole_seconds(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Expired means that the header's end has passed or that no lease is still running. A lease set
// without leases is therefore expired too, because none_of is true on an empty list. An end equal
// to the current time still counts as live.
inline bool lease_set_expired(const primitives::LeaseSet2& lease_set, Duration now) {
  if (lease_set.header.expires < static_cast<std::uint32_t>(whole_seconds(now))) return true;
  return std::none_of(lease_set.leases.begin(), lease_set.leases.end(),
                      [&](const primitives::Lease& lease) { return lease.expires >= now; });
}

// One lease too far ahead refuses the whole set. With the clock at 1000 s, a publication at 1600 s
// and a lease end at 2200 s still pass, while a publication at 1601 s does not. An empty lease
// list passes here and is caught by lease_set_expired.
inline bool lease_set_too_far_ahead(const primitives::LeaseSet2& lease_set, Duration now) {
  if (lease_set.header.published > whole_seconds(now + kMaxPublishedAhead)) return true;
  return std::any_of(lease_set.leases.begin(), lease_set.leases.end(),
                     [&](const primitives::Lease& lease) { return lease.expires > now + kMaxLeaseAhead; });
}

// Ties the key to the content: the identity hash for a router info, the destination id for a lease
// set. The handlers rely on this when they file an entry or look up a query under store.key, since
// otherwise a valid entry could be filed under a key that belongs to another router or
// destination.
inline bool key_is_payload_hash(const i2np::database::DatabaseStore& store) {
  if (const auto* info = std::get_if<primitives::RouterInfo>(&store.payload.value)) {
    const auto hash = info->identity.hash();
    return std::equal(hash.begin(), hash.end(), store.key.begin());
  }
  const auto& lease_set = std::get<primitives::LeaseSet2>(store.payload.value);
  return lease_set.header.destination.id().to_bytes() == store.key;
}

}  // namespace detail

// Returns an error only for a message that does not parse or whose key does not match its payload.
// An entry refused later, for its age or network for example, is logged and counted, and the
// result is still Ok.
template <class R>
Result<void, Error> NetDb<R>::on_database_store(const i2np::Message& message, const std::optional<RouterId>& sender) {
  auto store = Store::template parse<R>(message.payload);
  if (!store || !detail::key_is_payload_hash(*store)) {
    KLOG_DEBUG(kNetDbTarget, "malformed database store received");
    refused(metrics::kStoreRefusedMalformed);
    return err(Error(Error::InvalidData{}));
  }
  auto* info = std::get_if<primitives::RouterInfo>(&store->payload.value);
  const auto raw = Store::extract_raw_payload(message.payload, info != nullptr);

  // The query leaves active_ before its reply is judged, so a handler that wants it to go on must
  // put it back; only on_lease_set_query_reply does. The move has to come before the erase, which
  // destroys the element.
  std::optional<QueryKind<R>> query;
  if (auto it = active_.find(store->key); it != active_.end()) {
    query.emplace(std::move(it->second));
    active_.erase(it);
  }
  if (!query) {
    // Names who pays for the entry's place in the store. The address is filled in only for a
    // sender listed in router_addresses_, and without a sender both fields keep their defaults.
    Charge charged_to;
    if (sender) {
      charged_to.sender = sender->to_bytes();
      if (auto it = router_addresses_.find(*sender); it != router_addresses_.end()) charged_to.address = it->second;
    }
    // Router infos are of use to every router, so they are handled in either mode; lease sets are
    // kept only by a floodfill.
    if (info) {
      on_unsolicited_router_info(*store, raw, charged_to);
    } else if (floodfill_) {
      on_unsolicited_lease_set(*store, raw, charged_to);
    } else {
      KLOG_TRACE(kNetDbTarget, "ignoring lease set database store",
                 KV("destination_id", std::get<primitives::LeaseSet2>(store->payload.value).header.destination.id()));
    }
    return Ok{};
  }
  // A lease set can only answer a LeaseSet query; with another kind of query it falls through to
  // the warning at the end.
  if (!info) {
    if (auto* lease_set = std::get_if<typename QueryKind<R>::LeaseSet>(&query->value)) {
      on_lease_set_query_reply(store->key, std::move(lease_set->query),
                               std::move(std::get<primitives::LeaseSet2>(store->payload.value)));
      return Ok{};
    }
  } else if (auto* router_info = std::get_if<typename QueryKind<R>::RouterInfo>(&query->value)) {
    on_router_info_query_reply(std::move(router_info->query), std::move(*info), raw, sender);
    return Ok{};
  } else if (std::holds_alternative<typename QueryKind<R>::Router>(query->value)) {
    on_router_query_reply(std::move(*info), raw, sender);
    return Ok{};
  }
  // Reached when payload and query do not fit together, for example a lease set under the key of a
  // RouterInfo query, or any store under the key of an Exploration.
  KLOG_WARN_LIMITED(kNetDbTarget, "unhandled database store kind", KV("payload", store->payload.to_string()),
                    KV("query", query->debug()));
  refused(metrics::kStoreRefusedUnexpected);
  return Ok{};
}

// Checks shared by the router info handlers. It logs and counts a refusal itself, so callers must
// not count it again; net_id_text lets each caller word the network message. Age is not checked
// here: only on_unsolicited_router_info refuses a router info for being over an hour old.
template <class R>
bool NetDb<R>::router_info_acceptable(const primitives::RouterInfo& info, std::string_view net_id_text) {
  if (info.net_id != router_ctx_.net_id()) {
    KLOG_WARN_LIMITED(kNetDbTarget, net_id_text, KV("local_net_id", router_ctx_.net_id()),
                      KV("remote_net_id", info.net_id));
    refused(metrics::kStoreRefusedNetwork);
    return false;
  }
  if (detail::published_at(info) > R::time_since_epoch() + kMaxPublishedAhead) {
    KLOG_DEBUG(kNetDbTarget, "router info published in the future, ignoring", KV("router_id", info.identity.id()),
               KV("published", info.published));
    refused(metrics::kStoreRefusedAhead);
    return false;
  }
  return true;
}

// Compares with the copy in the profile storage, which is there in either mode, unlike
// router_infos_. An unknown router or an equal publication time gives false. The reader ends with
// this call, so it is gone before a caller goes on to discover_router.
template <class R>
bool NetDb<R>::older_than_stored_router(const primitives::RouterInfo& info) const {
  auto reader = router_ctx_.profile_storage().reader();
  const auto* stored = reader.router(info.identity.id());
  return stored && stored->published > info.published;
}

template <class R>
void NetDb<R>::on_unsolicited_router_info(Store& store, std::span<const std::uint8_t> raw, const Charge& charge) {
  auto& info = std::get<primitives::RouterInfo>(store.payload.value);
  if (info.net_id != router_ctx_.net_id()) {
    KLOG_WARN_LIMITED(kNetDbTarget, "invalid network id, ignoring router info store",
                      KV("local_net_id", router_ctx_.net_id()), KV("remote_net_id", info.net_id));
    refused(metrics::kStoreRefusedNetwork);
    return;
  }
  const auto router_id = info.identity.id();
  // Our own router info must not be learned from others: it would enter the profile storage and
  // the routing tables as if we were a remote peer.
  if (router_id == router_ctx_.router_id()) {
    KLOG_DEBUG(kNetDbTarget, "local router id, ignoring router info store");
    refused(metrics::kStoreRefusedLocal);
    return;
  }
  KLOG_TRACE(kNetDbTarget, "router info store", KV("router_id", router_id));
  // The end of the entry's life, used twice: for the staleness check here and as the expiry handed
  // to flood. A router info published at 10:00 is accepted until 11:00.
  const auto expires = detail::published_at(info) + kRouterInfoLifetime;
  if (expires < R::time_since_epoch()) {
    KLOG_DEBUG(kNetDbTarget, "stale router info, ignoring", KV("expires", fmt::format("{}ms", info.published + 3'600'000)));
    refused(metrics::kStoreRefusedExpired);
    return;
  }
  // The network id already matched above, so what this call can still refuse is a publication more
  // than 600 seconds ahead.
  if (!router_info_acceptable(info, "invalid network id, ignoring router info store")) return;

  // A replayed older copy must not undo a newer one; the same bytes again are only acknowledged.
  if (const auto* held = floodfill_ ? router_infos_.find(store.key) : nullptr) {
    if (held->published_ms > info.published) {
      KLOG_DEBUG(kNetDbTarget, "older router info, ignoring", KV("router_id", router_id));
      refused(metrics::kStoreRefusedOlder);
      return;
    }
    // A duplicate needs both the same time and the same bytes, length included. It ends here
    // without a flood, so copies coming back from other floodfills are not sent round again.
    // Different bytes with an equal time go on and replace the held copy.
    if (held->published_ms == info.published && std::equal(held->raw.begin(), held->raw.end(), raw.begin(), raw.end())) {
      acknowledge(store.reply);
      return;
    }
  }
  // Covers what the check above cannot: a router that is not a floodfill, and a floodfill that no
  // longer holds the entry in router_infos_ while the profile storage still knows a newer one.
  if (older_than_stored_router(info)) {
    KLOG_DEBUG(kNetDbTarget, "older router info, ignoring", KV("router_id", router_id));
    refused(metrics::kStoreRefusedOlder);
    return;
  }

  // Both values are read now because info is moved into the profile storage below and must not be
  // used after that.
  const bool is_floodfill = info.capabilities.is_floodfill();
  const auto published_ms = info.published;
  if (is_floodfill) floodfill_dht_.add_router(router_id);
  (void)router_ctx_.profile_storage().discover_router(std::move(info), raw);
  // Without floodfill duty the work ends with learning the router: nothing is kept for lookups,
  // acknowledged or flooded.
  if (!floodfill_) return;

  // Never refused: a sender or an address at its share, or a full store, gives up an older entry
  // instead.
  (void)router_infos_.put(store.key, StoredRouterInfo{std::vector<std::uint8_t>(raw.begin(), raw.end()), published_ms},
                          charge);
  if (router_dht_) router_dht_->add_router(router_id);
  acknowledge(store.reply);
  // Only a store that asks for an acknowledgement is flooded; one that asks for none is kept and
  // goes no further.
  if (std::holds_alternative<i2np::database::ReplyType::None>(store.reply.value)) {
    KLOG_TRACE(kNetDbTarget, "reply type is `None`, don't flood the router info");
    return;
  }
  if (!flood(store.key, true, raw, expires)) {
    KLOG_DEBUG(kNetDbTarget, "cannot flood router info, no floodfills", KV("router_id", router_id));
  }
}

template <class R>
void NetDb<R>::on_unsolicited_lease_set(Store& store, std::span<const std::uint8_t> raw, const Charge& charge) {
  const auto& lease_set = std::get<primitives::LeaseSet2>(store.payload.value);
  const auto& destination_id = lease_set.header.destination.id();
  KLOG_TRACE(kNetDbTarget, "lease set store", KV("destination_id", destination_id));
  const auto now = R::time_since_epoch();
  if (detail::lease_set_expired(lease_set, now)) {
    KLOG_WARN_LIMITED(kNetDbTarget, "received an expired lease set, ignoring", KV("destination_id", destination_id),
                      KV("expired", lease_set.header.expires));
    refused(metrics::kStoreRefusedExpired);
    return;
  }
  if (detail::lease_set_too_far_ahead(lease_set, now)) {
    KLOG_DEBUG(kNetDbTarget, "lease set ahead of our clock, ignoring", KV("destination_id", destination_id));
    refused(metrics::kStoreRefusedAhead);
    return;
  }
  // Same rule as for router infos: an older copy is refused, an identical one is acknowledged
  // without being stored or flooded again, and anything else replaces the held copy.
  if (const auto* held = lease_sets_.find(store.key)) {
    if (held->published > lease_set.header.published) {
      KLOG_DEBUG(kNetDbTarget, "older lease set, ignoring", KV("destination_id", destination_id));
      refused(metrics::kStoreRefusedOlder);
      return;
    }
    if (held->published == lease_set.header.published &&
        std::equal(held->raw.begin(), held->raw.end(), raw.begin(), raw.end())) {
      acknowledge(store.reply);
      return;
    }
  }
  // The end 1200 seconds from now, limited to 32 bits so that the cast cannot wrap. With the clock
  // at 1000 s, a lease set that runs to 5000 s is kept until 2200 s, and one that runs to 1500 s
  // until 1500 s.
  const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(detail::whole_seconds(now + kMaxLeaseAhead), 0xffffffffu));
  const auto expires = std::min(lease_set.expires(), cap);
  (void)lease_sets_.put(store.key,
                        StoredLeaseSet{std::vector<std::uint8_t>(raw.begin(), raw.end()), lease_set.header.published, expires},
                        charge);
  acknowledge(store.reply);
  if (std::holds_alternative<i2np::database::ReplyType::None>(store.reply.value)) return;
  // Uses the capped end, not the one the lease set claims.
  if (!flood(store.key, false, raw, std::chrono::seconds(expires))) {
    KLOG_DEBUG(kNetDbTarget, "cannot flood lease set, no floodfills", KV("destination_id", destination_id));
  }
}

// Hands a usable lease set to the subscribers and keeps no copy in lease_sets_, even on a
// floodfill.
template <class R>
void NetDb<R>::on_lease_set_query_reply(const KeyBytes& key, LeaseSetQuery query, primitives::LeaseSet2 lease_set) {
  const auto destination_id = lease_set.header.destination.id();
  KLOG_TRACE(kNetDbTarget, "lease set query reply received", KV("destination_id", destination_id));
  // Both checks use one clock reading, so the reason logged and counted below is the one that
  // caused the refusal.
  const auto now = R::time_since_epoch();
  const bool expired = detail::lease_set_expired(lease_set, now);
  if (expired || detail::lease_set_too_far_ahead(lease_set, now)) {
    // Not an answer: the query keeps running and its step timer asks the next floodfill.
    if (expired) {
      KLOG_WARN_LIMITED(kNetDbTarget, "received an expired lease set, ignoring", KV("destination_id", destination_id),
                        KV("expired", lease_set.header.expires));
      refused(metrics::kStoreRefusedExpired);
    } else {
      KLOG_DEBUG(kNetDbTarget, "lease set ahead of our clock, ignoring", KV("destination_id", destination_id));
      refused(metrics::kStoreRefusedAhead);
    }
    // on_database_store has already erased the query, so it is put back under the same key;
    // otherwise its subscribers would be dropped without a result.
    active_.insert_or_assign(key, QueryKind<R>{typename QueryKind<R>::LeaseSet{std::move(query)}});
    return;
  }
  notify_lease_set_subscribers<R>(std::move(query), LeaseSetResult(std::move(lease_set)));
}

// Each path ends the query with a result. Ok carries no router info: it tells the subscribers that
// the profile storage now has this copy or already had a newer one. Malformed stands for a wrong
// network, a time too far ahead, or a copy the profile storage would not take.
template <class R>
void NetDb<R>::on_router_info_query_reply(RouterInfoQuery query, primitives::RouterInfo info,
                                          std::span<const std::uint8_t> raw, const std::optional<RouterId>& sender) {
  const auto router_id = info.identity.id();
  KLOG_TRACE(kNetDbTarget, "router info found", KV("router_id", router_id));
  if (!router_info_acceptable(info, "invalid network id, ignoring router info query reply")) {
    notify_router_info_subscribers<R>(std::move(query), err(error::QueryError::Malformed));
    return;
  }
  // The credit comes before the age check, so a floodfill that answers with an older copy is still
  // rewarded for answering.
  if (sender) {
    floodfill_dht_.adjust_score(*sender, 10);
    router_ctx_.profile_storage().lookup_succeeded(*sender);
  }
  if (older_than_stored_router(info)) {
    // The newer copy held already answers the query.
    KLOG_DEBUG(kNetDbTarget, "older router info, ignoring", KV("router_id", router_id));
    notify_router_info_subscribers<R>(std::move(query), RouterInfoResult(Ok{}));
    return;
  }
  if (router_ctx_.profile_storage().discover_router(std::move(info), raw)) {
    notify_router_info_subscribers<R>(std::move(query), RouterInfoResult(Ok{}));
  } else {
    KLOG_DEBUG(kNetDbTarget, "router info found but it couldn't be accepted to profile storage",
               KV("router_id", router_id));
    notify_router_info_subscribers<R>(std::move(query), err(error::QueryError::Malformed));
  }
}

// Handles the reply to a Router query, which has no subscribers: a refusal just returns, and
// success shows only in the routing tables and the profile storage.
template <class R>
void NetDb<R>::on_router_query_reply(primitives::RouterInfo info, std::span<const std::uint8_t> raw,
                                     const std::optional<RouterId>& sender) {
  const auto router_id = info.identity.id();
  KLOG_TRACE(kNetDbTarget, "router info query reply received", KV("router_id", router_id));
  if (!router_info_acceptable(info, "invalid network id, ignoring router info query reply")) return;
  if (router_id == router_ctx_.router_id()) {
    KLOG_WARN_LIMITED(kNetDbTarget, "local router id, ignoring router info query reply");
    refused(metrics::kStoreRefusedLocal);
    return;
  }
  // Returns before the credit below, so an older copy earns its sender nothing here, unlike in
  // on_router_info_query_reply.
  if (older_than_stored_router(info)) {
    KLOG_DEBUG(kNetDbTarget, "older router info, ignoring", KV("router_id", router_id));
    return;
  }
  if (info.capabilities.is_floodfill()) floodfill_dht_.add_router(router_id);
  // The router info is not put into router_infos_ here. Unless it is stored with us as well,
  // on_exploration_lookup will pass over this router and remove it from the table again.
  if (router_dht_) router_dht_->add_router(router_id);
  if (sender) {
    floodfill_dht_.adjust_score(*sender, 10);
    router_ctx_.profile_storage().lookup_succeeded(*sender);
  }
  (void)router_ctx_.profile_storage().discover_router(std::move(info), raw);
}

// Echoes the token the storing router chose, so that it can match the status to its store. With
// reply type None neither branch applies and nothing is sent, which is why callers need not check
// first. A router gets the short message form, a tunnel the standard one.
template <class R>
void NetDb<R>::acknowledge(const i2np::database::ReplyType& reply) {
  using i2np::database::ReplyType;
  const auto now = R::time_since_epoch();
  const auto expiration = now + kLookupExpiration;
  if (const auto* router = std::get_if<ReplyType::Router>(&reply.value)) {
    const auto status = delivery_status_payload(router->reply_token, now);
    send_message({router->router_id}, wrap_short_message(i2np::MessageType::DeliveryStatus, message_id(), expiration, status),
                 expiration);
  } else if (const auto* tunnel = std::get_if<ReplyType::Tunnel>(&reply.value)) {
    const auto status = delivery_status_payload(tunnel->reply_token, now);
    send_to_reply_tunnel(tunnel->router_id, tunnel->tunnel_id,
                         wrap_standard_message(i2np::MessageType::DeliveryStatus, message_id(), expiration, status),
                         expiration, expiration);
  }
}

// Returns false only when no floodfill is known; true means the message was handed on, not that it
// arrived. With fewer than three floodfills known, it goes to those there are.
template <class R>
bool NetDb<R>::flood(const KeyBytes& key, bool router_info, std::span<const std::uint8_t> raw, Duration expires) {
  const auto floodfills = closest_floodfills<R>(floodfill_dht_, key, kFloodFanOut);
  if (floodfills.empty()) return false;
  const auto store = entry_store_payload(key, router_info, raw);
  // Two separate times are involved: the message itself expires kLookupExpiration from now, while
  // expires, the end of the entry's own life, is passed along to send_message.
  send_message(floodfills,
               wrap_short_message(i2np::MessageType::DatabaseStore, message_id(), R::time_since_epoch() + kLookupExpiration,
                                  store),
               expires);
  return true;
}

}  // namespace korvalen_core::netdb
