#pragma once
// The database messages the tests send a network database, as peers write them: stores of a
// router info or lease set, lookups written field by field, search replies; and the messages a
// session received, parsed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/tests/netdb_sim.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::netdb::testing {

using Bytes = std::vector<std::uint8_t>;
using Session = korvalen_base::task::Receiver<Bytes>;

// The clock of these tests starts 600 s after the fixtures' default publication time.
inline constexpr auto kTestStart = std::chrono::seconds(1'700'000'600);
inline constexpr std::uint64_t kTestNowMs = 1'700'000'600'000;

// A router with a published address (so the profile storage keeps it) and the given variant.
inline TestRouter published_router(std::uint64_t seed, const std::string& caps, RouterVariant variant) {
  return make_router(seed, caps,
                     korvalen_base::net::SocketAddr(korvalen_base::net::IpAddr::v4(10, 7, static_cast<std::uint8_t>(seed >> 8),
                                                                                   static_cast<std::uint8_t>(seed)),
                                                    12000),
                     variant);
}

inline i2np::Message db_message(i2np::MessageType type, Bytes payload) {
  return i2np::Message{type, 7, std::chrono::duration_cast<korvalen_base::task::Duration>(kTestStart) + 60s,
                       std::move(payload)};
}

inline Bytes compressed(const TestRouter& router) { return *R::gzip_compress(router.bytes); }

// A store of `compressed_info` under `key` (32 bytes), which need not be the router's own hash.
inline i2np::Message router_store(std::span<const std::uint8_t> key, const Bytes& compressed_info,
                                  i2np::database::ReplyType reply = {}) {
  using i2np::database::DatabaseStoreKind;
  return db_message(i2np::MessageType::DatabaseStore,
                    *i2np::database::DatabaseStoreBuilder(std::span<const std::uint8_t, 32>(key.data(), 32),
                                                          DatabaseStoreKind{DatabaseStoreKind::RouterInfo{compressed_info}})
                         .with_reply_type(std::move(reply))
                         .build());
}

inline i2np::Message router_store(const TestRouter& router, i2np::database::ReplyType reply = {}) {
  return router_store(router.info.identity.hash(), compressed(router), std::move(reply));
}

inline i2np::Message lease_set_store(const TestLeaseSet& lease_set, i2np::database::ReplyType reply = {}) {
  using i2np::database::DatabaseStoreKind;
  return db_message(i2np::MessageType::DatabaseStore,
                    *i2np::database::DatabaseStoreBuilder(lease_set.key,
                                                          DatabaseStoreKind{DatabaseStoreKind::LeaseSet2{lease_set.bytes}})
                         .with_reply_type(std::move(reply))
                         .build());
}

// A DatabaseLookup written field by field, so that any flags and ignore list can be sent; the
// reply goes to `from` directly unless a reply tunnel is given.
inline i2np::Message db_lookup(std::span<const std::uint8_t> key, i2np::database::LookupType type, const RouterId& from,
                               std::optional<std::uint32_t> reply_tunnel = std::nullopt,
                               const std::vector<RouterId>& ignore = {}) {
  namespace wire = primitives::wire;
  Bytes out;
  wire::put_bytes(out, key);
  wire::put_bytes(out, from.to_bytes());
  wire::put_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 2 | (reply_tunnel ? 1 : 0)));
  if (reply_tunnel) wire::put_be32(out, *reply_tunnel);
  wire::put_be16(out, static_cast<std::uint16_t>(ignore.size()));
  for (const auto& router : ignore) wire::put_bytes(out, router.to_bytes());
  return db_message(i2np::MessageType::DatabaseLookup, std::move(out));
}

inline i2np::Message search_reply(std::span<const std::uint8_t> key, const std::vector<RouterId>& named,
                                  const RouterId& from) {
  i2np::database::DatabaseSearchReply reply;
  std::copy(key.begin(), key.end(), reply.key.begin());
  reply.routers = named;
  reply.from = from.to_bytes();
  return db_message(i2np::MessageType::DatabaseSearchReply,
                    *i2np::database::DatabaseSearchReply::serialize(std::move(reply)));
}

inline std::vector<i2np::Message> drain(Session& session) {
  std::vector<i2np::Message> out;
  for (auto next = session.try_recv(); next.ok(); next = session.try_recv()) {
    auto parsed = i2np::Message::parse_short(next.value());
    EXPECT_TRUE(parsed);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace korvalen_core::netdb::testing
