// The floodfill duties and the answers every router takes in, on the simulated runtime with the
// test playing the peers: stores kept, acknowledged and flooded as received, lookups answered
// into the asking session or a reply tunnel, the refusals of what strangers send (wrong keys,
// stale, far-future, foreign and replayed entries), lease sets through the tunnel manager's
// channel with their expiry, search replies credited only from the floodfill that was asked, and
// exploration without tunnels.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/delivery_status.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/netdb/tests/netdb_messages.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::netdb::testing {
namespace {

using i2np::database::DatabaseSearchReply;
using i2np::database::DatabaseStore;
using i2np::database::LookupType;
using i2np::database::ReplyType;
using korvalen_base::log::CaptureLogs;

std::vector<RouterId> ids_of(const std::vector<TestRouter>& all) {
  std::vector<RouterId> out;
  for (const auto& router : all) out.push_back(router.id());
  return out;
}

// A floodfill that knows five floodfills and has a session to each.
struct FloodfillNet {
  std::vector<TestRouter> floodfills = routers(1, 5, "Lf");
  NetDbSim net{floodfills, {.floodfill = true, .wall_clock_start = kTestStart}};
  std::map<RouterId, Session> sessions;

  FloodfillNet() {
    for (const auto& f : floodfills) sessions.emplace(f.id(), net.connect(f.id()));
  }
  // What each session received since the last call, by router.
  std::map<RouterId, std::vector<i2np::Message>> received() {
    std::map<RouterId, std::vector<i2np::Message>> out;
    for (auto& [id, session] : sessions) {
      auto messages = drain(session);
      if (!messages.empty()) out.emplace(id, std::move(messages));
    }
    return out;
  }
  // The answer `asker` gets on its session to a router-info or lease-set lookup of `key` (what
  // the session held before is dropped).
  i2np::Message ask(std::span<const std::uint8_t> key, LookupType type, const RouterId& asker) {
    (void)drain(sessions.at(asker));
    net.deliver(asker, {db_lookup(key, type, asker)});
    auto answers = drain(sessions.at(asker));
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? i2np::Message{} : std::move(answers.front());
  }
  // The stored bytes a lookup of `key` returns, nothing when it gets a search reply.
  std::optional<Bytes> stored(std::span<const std::uint8_t> key, LookupType type) {
    auto answer = ask(key, type, floodfills[4].id());
    if (answer.message_type != i2np::MessageType::DatabaseStore) {
      EXPECT_EQ(answer.message_type, i2np::MessageType::DatabaseSearchReply);
      return std::nullopt;
    }
    auto store = DatabaseStore::parse<R>(answer.payload);
    EXPECT_TRUE(store);
    auto raw = DatabaseStore::extract_raw_payload(answer.payload, type == LookupType::Router);
    return Bytes(raw.begin(), raw.end());
  }
};

void expect_flood(const i2np::Message& flooded, std::span<const std::uint8_t> key, bool router_info, const Bytes& raw) {
  ASSERT_EQ(flooded.message_type, i2np::MessageType::DatabaseStore);
  auto store = DatabaseStore::parse<R>(flooded.payload);
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), store->key.begin()));
  EXPECT_EQ(store->reply, ReplyType{});
  auto sent = DatabaseStore::extract_raw_payload(flooded.payload, router_info);
  EXPECT_EQ(Bytes(sent.begin(), sent.end()), raw);
}

TEST(Floodfill, StoreIsAcknowledgedFloodedAsReceivedAndAnswered) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& sender = f.floodfills[0].id();
  const auto publisher = stored_router(50, "LR");
  const auto raw = compressed(publisher);
  f.net.deliver(sender, {router_store(publisher.info.identity.hash(), raw, ReplyType{ReplyType::Router{777, sender}})});

  const auto closest = by_distance(ids_of(f.floodfills), publisher.info.identity.hash());
  auto received = f.received();
  ASSERT_TRUE(received.contains(sender));
  // The acknowledgement comes first: a DeliveryStatus carrying the reply token.
  const auto& ack = received.at(sender).front();
  EXPECT_EQ(ack.message_type, i2np::MessageType::DeliveryStatus);
  ASSERT_EQ(ack.payload.size(), 12u);
  EXPECT_EQ(i2np::DeliveryStatus::parse(ack.payload)->message_id, 777u);
  // One flood to each of the three closest floodfills, the sender included when it is one.
  for (const auto& id : ids_of(f.floodfills)) {
    SCOPED_TRACE(id.to_string());
    const bool flooded = std::find(closest.begin(), closest.begin() + 3, id) != closest.begin() + 3;
    std::vector<i2np::Message> stores;
    if (received.contains(id)) {
      for (const auto& m : received.at(id)) {
        if (m.message_type == i2np::MessageType::DatabaseStore) stores.push_back(m);
      }
    }
    ASSERT_EQ(stores.size(), flooded ? 1u : 0u);
    if (flooded) expect_flood(stores.front(), publisher.info.identity.hash(), true, raw);
  }
  EXPECT_TRUE(f.net.storage().contains_router(publisher.id()));

  // Found: the stored bytes, on the asking session.
  EXPECT_EQ(f.stored(publisher.info.identity.hash(), LookupType::Router), raw);
  // Through a reply tunnel: a standard-header DatabaseStore handed to the pool for the gateway.
  f.net.through_tunnels(db_lookup(publisher.info.identity.hash(), LookupType::Router, f.floodfills[2].id(), 4242));
  auto pooled = f.net.pool_messages();
  ASSERT_EQ(pooled.size(), 1u);
  auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&pooled.front().value);
  ASSERT_NE(delivery, nullptr);
  EXPECT_EQ(delivery->router_id, f.floodfills[2].id());
  EXPECT_EQ(delivery->tunnel_id, TunnelId(4242));
  auto standard = i2np::Message::parse_standard(delivery->message);
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->message_type, i2np::MessageType::DatabaseStore);

  // Not found: the five closest floodfills outside the ignore set, from the local router.
  const Bytes unknown(32, 0x33);
  const auto near = by_distance(ids_of(f.floodfills), unknown);
  f.net.deliver(sender, {db_lookup(unknown, LookupType::Router, sender, std::nullopt, {near[0], near[2]})});
  auto answers = drain(f.sessions.at(sender));
  ASSERT_EQ(answers.size(), 1u);
  auto reply = DatabaseSearchReply::parse(answers.front().payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->routers, (std::vector<RouterId>{near[1], near[3], near[4]}));
  EXPECT_EQ(RouterId::from(reply->from), f.net.local().id());
  // Every floodfill ignored: an empty reply is still sent.
  f.net.deliver(sender, {db_lookup(unknown, LookupType::LeaseSet, sender, std::nullopt, ids_of(f.floodfills))});
  answers = drain(f.sessions.at(sender));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(DatabaseSearchReply::parse(answers.front().payload)->routers.empty());

  EXPECT_EQ(f.net.recorder().counter_value(metrics::kNumQueries), 4u);
  EXPECT_EQ(f.net.recorder().counter_value(metrics::kNetDbMessageCount), 5u);
}

TEST(Floodfill, TunnelReplyIsAcknowledgedThroughTheGatewayAndZeroTokenIsNotFlooded) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& gateway = f.floodfills[1].id();
  const auto publisher = stored_router(51, "L");
  f.net.through_tunnels(router_store(publisher, ReplyType{ReplyType::Tunnel{55, TunnelId(4343), gateway}}));
  auto received = f.received();
  ASSERT_TRUE(received.contains(gateway));
  const auto& wrapped = received.at(gateway).front();
  ASSERT_EQ(wrapped.message_type, i2np::MessageType::TunnelGateway);
  auto tunnel = i2np::TunnelGateway::parse(wrapped.payload);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->tunnel_id, TunnelId(4343));
  auto inner = i2np::Message::parse_standard(tunnel->payload);  // checks the checksum byte
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->message_type, i2np::MessageType::DeliveryStatus);
  EXPECT_EQ(i2np::DeliveryStatus::parse(inner->payload)->message_id, 55u);

  // Reply token 0: kept, neither acknowledged nor flooded.
  const auto quiet = stored_router(52, "L");
  f.net.deliver(f.floodfills[0].id(), {router_store(quiet)});
  EXPECT_TRUE(f.received().empty());
  EXPECT_TRUE(logs.contains("reply type is `None`, don't flood the router info"));
  EXPECT_EQ(f.stored(quiet.info.identity.hash(), LookupType::Router), compressed(quiet));
}

// When the reply tunnel's gateway is the floodfill itself (the asker's inbound tunnel starts
// here), the acknowledgement and the exploration answer leave through our own outbound tunnel to
// that gateway: there is no session to ourselves, and without this both were lost.
TEST(Floodfill, RepliesIntoATunnelOfOurOwnGatewayLeaveThroughOurTunnels) {
  struct Case {
    const char* name;
    std::function<i2np::Message(FloodfillNet&)> request;
    i2np::MessageType answer;
  };
  const std::vector<Case> cases = {
      {"store acknowledged", [](FloodfillNet& f) {
         return router_store(stored_router(61, "L"), ReplyType{ReplyType::Tunnel{56, TunnelId(5151), f.net.local().id()}});
       }, i2np::MessageType::DeliveryStatus},
      {"exploration answered", [](FloodfillNet& f) {
         f.net.through_tunnels(router_store(stored_router(62, "L")));  // one router to name
         (void)f.received();
         return db_lookup(Bytes(32, 0x3a), LookupType::Exploration, f.net.local().id(), 5151);
       }, i2np::MessageType::DatabaseSearchReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodfillNet f;
    f.net.outbound_built(31);
    auto request = c.request(f);
    (void)f.net.pool_messages();
    f.net.through_tunnels(std::move(request));
    EXPECT_TRUE(f.net.dials().empty());
    auto pooled = f.net.pool_messages();
    // A flood of the store may follow; the answer is the one pool message.
    ASSERT_EQ(pooled.size(), 1u);
    auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&pooled.front().value);
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(delivery->router_id, f.net.local().id());
    EXPECT_EQ(delivery->tunnel_id, TunnelId(5151));
    auto inner = i2np::Message::parse_standard(delivery->message);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->message_type, c.answer);
  }
}

// Answers into reply tunnels take our outbound tunnels in turn. Had they all been left to the
// pool, each would go out through the same tunnel until it expired; when a hop of that tunnel
// has restarted (and forgotten it), the asker hears nothing from us for minutes however often it
// asks again.
TEST(Floodfill, AnswersIntoReplyTunnelsTakeEveryOutboundTunnelInTurn) {
  struct Case {
    const char* name;
    // The request, with the reply tunnel at the gateway `f.floodfills[2]` or at ourselves.
    std::function<i2np::Message(FloodfillNet&)> request;
  };
  const auto lease_set = make_lease_set(7, 1'700'000'590, 600, {1'700'000'900});
  const auto publisher = stored_router(71, "L");
  const std::vector<Case> cases = {
      {"lease set found", [&](FloodfillNet& f) {
         return db_lookup(lease_set.key, LookupType::LeaseSet, f.floodfills[2].id(), 6161);
       }},
      {"router info found", [&](FloodfillNet& f) {
         return db_lookup(publisher.info.identity.hash(), LookupType::Router, f.floodfills[2].id(), 6161);
       }},
      {"lease set missing", [](FloodfillNet& f) {
         return db_lookup(Bytes(32, 0x5c), LookupType::LeaseSet, f.floodfills[2].id(), 6161);
       }},
      {"exploration at our own gateway", [](FloodfillNet& f) {
         return db_lookup(Bytes(32, 0x3b), LookupType::Exploration, f.net.local().id(), 6161);
       }},
      {"store acknowledged at our own gateway", [](FloodfillNet& f) {
         return router_store(stored_router(72, "L"), ReplyType{ReplyType::Tunnel{57, TunnelId(6161), f.net.local().id()}});
       }},
  };
  const std::vector<std::uint32_t> outbound = {41, 42, 43};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodfillNet f;
    f.net.through_tunnels(lease_set_store(lease_set));
    f.net.through_tunnels(router_store(publisher));
    for (auto id : outbound) f.net.outbound_built(id);
    (void)f.net.pool_messages();
    (void)f.received();
    std::map<std::uint32_t, std::size_t> taken;
    for (std::size_t round = 0; round < 2 * outbound.size(); ++round) {
      f.net.through_tunnels(c.request(f));
      for (auto& pooled : f.net.pool_messages()) {
        auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(&pooled.value);
        ASSERT_NE(delivery, nullptr);
        ASSERT_EQ(delivery->tunnel_id, TunnelId(6161));
        ASSERT_TRUE(delivery->outbound_tunnel) << "left to the pool's choice";
        ++taken[delivery->outbound_tunnel->value()];
      }
      (void)f.received();
    }
    EXPECT_EQ(taken, (std::map<std::uint32_t, std::size_t>{{41, 2}, {42, 2}, {43, 2}}));
  }
}

// What strangers send that must be neither kept, acknowledged nor flooded.
TEST(Floodfill, RefusedStoresLeaveNoTrace) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& sender = f.floodfills[0].id();
  const ReplyType reply{ReplyType::Router{99, sender}};
  struct Case {
    const char* name;
    TestRouter router;
    bool valid;  // parses, its key is its hash
    const char* log;
  };
  const std::vector<Case> cases = {
      {"stale", published_router(60, "L", {kTestNowMs - 3'601'000, 2}), true, "stale router info, ignoring"},
      {"far future", published_router(61, "L", {kTestNowMs + 601'000, 2}), true,
       "router info published in the future, ignoring"},
      {"other network", published_router(62, "L", {kTestNowMs, 3}), true, "invalid network id, ignoring router info store"},
      // Publication times beyond what a nanosecond count holds are far future too, never stale.
      {"just past the nanosecond range", published_router(80, "L", {9'300'000'000'000, 2}), true,
       "router info published in the future, ignoring"},
      {"top bit set", published_router(81, "L", {std::uint64_t{1} << 63, 2}), true,
       "router info published in the future, ignoring"},
      {"largest time", published_router(82, "L", {~std::uint64_t{0}, 2}), true,
       "router info published in the future, ignoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged_before = logs.count(c.log);
    f.net.deliver(sender, {router_store(c.router, reply)});
    EXPECT_EQ(logs.count(c.log), logged_before + 1);
    EXPECT_TRUE(f.received().empty());
    EXPECT_FALSE(f.stored(c.router.info.identity.hash(), LookupType::Router));
    EXPECT_FALSE(f.net.storage().contains_router(c.router.id()));
  }
  // A key that is not the router's hash, and garbage: malformed, the batch goes on.
  const auto honest = stored_router(63, "L");
  const auto other = stored_router(64, "L");
  f.net.deliver(sender, {router_store(other.info.identity.hash(), compressed(honest), reply),
                         db_message(i2np::MessageType::DatabaseStore, Bytes(80, 0xab)), router_store(honest)});
  EXPECT_EQ(logs.count("malformed database store received"), 2u);
  EXPECT_EQ(logs.count("failed to handle message"), 2u);
  EXPECT_FALSE(f.stored(other.info.identity.hash(), LookupType::Router));
  EXPECT_EQ(f.stored(honest.info.identity.hash(), LookupType::Router), compressed(honest));
  // Just inside both limits: kept.
  for (const auto published : {kTestNowMs - 3'599'000, kTestNowMs + 599'000}) {
    const auto edge = published_router(65 + published % 7, "L", {published, 2});
    f.net.deliver(sender, {router_store(edge)});
    EXPECT_TRUE(f.stored(edge.info.identity.hash(), LookupType::Router)) << published;
  }
}

TEST(Floodfill, OlderReplaysAreRefusedAndRepeatsOnlyAcknowledged) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& sender = f.floodfills[0].id();
  const ReplyType reply{ReplyType::Router{5, sender}};
  const auto older = published_router(70, "L", {kTestNowMs - 100'000, 2});
  const auto newer = republished(older, {kTestNowMs - 50'000, 2}, "L");
  const auto same_age = republished(older, {kTestNowMs - 50'000, 2}, "LR");
  ASSERT_EQ(older.id(), newer.id());
  const auto key = newer.info.identity.hash();
  auto count = [&](i2np::MessageType type) {
    std::size_t n = 0;
    for (const auto& [id, messages] : f.received()) {
      n += static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                  [&](const i2np::Message& m) { return m.message_type == type; }));
    }
    return n;
  };
  f.net.deliver(sender, {router_store(newer, reply)});
  EXPECT_EQ(count(i2np::MessageType::DatabaseStore), 3u);

  f.net.deliver(sender, {router_store(older, reply)});  // a replay of what came before
  EXPECT_TRUE(logs.contains("older router info, ignoring"));
  EXPECT_TRUE(f.received().empty());
  EXPECT_EQ(f.stored(key, LookupType::Router), compressed(newer));
  EXPECT_EQ(f.net.storage().get_router(newer.id())->published, newer.info.published);

  f.net.deliver(sender, {router_store(newer, reply)});  // the same bytes again
  auto again = f.received();
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again.at(sender).size(), 1u);
  EXPECT_EQ(again.at(sender).front().message_type, i2np::MessageType::DeliveryStatus);

  f.net.deliver(sender, {router_store(same_age, reply)});  // as old, other bytes: new
  EXPECT_EQ(count(i2np::MessageType::DatabaseStore), 3u);
  EXPECT_EQ(f.stored(key, LookupType::Router), compressed(same_age));
}

// A router that is no floodfill learns router infos and nothing more.
TEST(Floodfill, OtherRoutersLearnRouterInfosOnly) {
  CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  NetDbSim net(floodfills, {.wall_clock_start = kTestStart});
  auto session = net.connect(floodfills[0].id());
  const auto newcomer = stored_router(80, "Lf");
  net.deliver(floodfills[0].id(), {router_store(newcomer, ReplyType{ReplyType::Router{1, floodfills[0].id()}})});
  EXPECT_TRUE(net.storage().contains_router(newcomer.id()));
  auto closest = net.handle().get_closest_floodfills(newcomer.id().to_vec());
  ASSERT_TRUE(closest.ok());
  auto answer = await_reply(net.sim(), closest.value());
  ASSERT_TRUE(answer && *answer);
  ASSERT_EQ((*answer)->size(), 4u);  // now in the floodfill table
  EXPECT_TRUE(std::any_of((*answer)->begin(), (*answer)->end(), [&](const auto& f) { return f.first == newcomer.id(); }));
  const auto lease_set = make_lease_set(1, 1'700'000'590, 600, {1'700'000'900});
  net.deliver(floodfills[0].id(), {lease_set_store(lease_set, ReplyType{ReplyType::Router{2, floodfills[0].id()}}),
                                   db_lookup(newcomer.info.identity.hash(), LookupType::Router, floodfills[0].id())});
  EXPECT_TRUE(logs.contains("ignoring lease set database store"));
  EXPECT_TRUE(logs.contains("ignoring database lookup, not a floodfill"));
  EXPECT_TRUE(drain(session).empty());  // no acknowledgement, no flood, no answer

  // An older copy than the one the profile storage holds does not replace it.
  const auto replay = republished(newcomer, {kDefaultPublishedMs - 1000, 2}, "Lf");
  net.deliver(floodfills[0].id(), {router_store(replay)});
  EXPECT_EQ(net.storage().get_router(newcomer.id())->published, kDefaultPublishedMs);
}

TEST(Floodfill, LeaseSetsThroughTheTunnelChannelExpireAndArePruned) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& gateway = f.floodfills[1].id();
  constexpr std::uint32_t now = 1'700'000'600;
  const ReplyType reply{ReplyType::Tunnel{8, TunnelId(31), gateway}};

  struct Refused {
    const char* name;
    TestLeaseSet lease_set;
    const char* log;
  };
  const std::vector<Refused> refused = {
      {"header expired", make_lease_set(2, now - 700, 600, {now + 100}), "received an expired lease set, ignoring"},
      {"every lease ended", make_lease_set(3, now - 10, 600, {now - 5, now - 1}), "received an expired lease set, ignoring"},
      {"no lease", make_lease_set(4, now - 10, 600, {}), "received an expired lease set, ignoring"},
      {"lease too far ahead", make_lease_set(5, now - 10, 600, {now + 100, now + 1201}), "lease set ahead of our clock, ignoring"},
      {"published too far ahead", make_lease_set(6, now + 601, 600, {now + 700}), "lease set ahead of our clock, ignoring"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    f.net.through_tunnels(lease_set_store(c.lease_set, reply));
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(f.received().empty());
    EXPECT_FALSE(f.stored(c.lease_set.key, LookupType::LeaseSet));
  }

  // Kept: acknowledged through the gateway, flooded as received, answered with the same bytes.
  const auto short_lived = make_lease_set(7, now - 10, 30, {now + 60});
  f.net.through_tunnels(lease_set_store(short_lived, reply));
  auto received = f.received();
  ASSERT_TRUE(received.contains(gateway));
  EXPECT_EQ(received.at(gateway).front().message_type, i2np::MessageType::TunnelGateway);
  std::size_t floods = 0;
  for (const auto& [id, messages] : received) {
    for (const auto& m : messages) {
      if (m.message_type != i2np::MessageType::DatabaseStore) continue;
      ++floods;
      expect_flood(m, short_lived.key, false, [&] {
        Bytes raw = short_lived.bytes;
        return raw;
      }());
    }
  }
  EXPECT_EQ(floods, 3u);
  EXPECT_EQ(f.stored(short_lived.key, LookupType::LeaseSet), short_lived.bytes);

  // An older publication does not replace it.
  const auto long_lived = make_lease_set(8, now - 10, 3000, {now + 1100});
  f.net.through_tunnels(lease_set_store(long_lived));
  EXPECT_TRUE(f.stored(long_lived.key, LookupType::LeaseSet));

  // The short-lived one is pruned once its last lease has ended; the long-lived one is kept at
  // most 1,200 s, whatever its header says, and answered with until then.
  f.net.sim().run_for(100s);
  EXPECT_TRUE(logs.contains("pruned expired lease sets"));
  EXPECT_FALSE(f.stored(short_lived.key, LookupType::LeaseSet));
  f.net.sim().run_for(1050s);
  EXPECT_TRUE(f.stored(long_lived.key, LookupType::LeaseSet));
  f.net.sim().run_for(90s);
  EXPECT_FALSE(f.stored(long_lived.key, LookupType::LeaseSet));
}

TEST(Floodfill, LeaseSetReplayIsRefused) {
  CaptureLogs logs;
  FloodfillNet f;
  constexpr std::uint32_t now = 1'700'000'600;
  const auto newer = make_lease_set(9, now - 10, 600, {now + 300});
  const auto older = make_lease_set(9, now - 20, 600, {now + 300});
  ASSERT_EQ(newer.key, older.key);
  f.net.through_tunnels(lease_set_store(newer));
  f.net.through_tunnels(lease_set_store(older, ReplyType{ReplyType::Router{3, f.floodfills[0].id()}}));
  EXPECT_TRUE(logs.contains("older lease set, ignoring"));
  EXPECT_TRUE(f.received().empty());
  EXPECT_EQ(f.stored(newer.key, LookupType::LeaseSet), newer.bytes);
}

// A lookup with a reply to a router is answered only into an open session; an exploration answer
// dials.
TEST(Floodfill, DirectAnswersNeverDialExceptExplorations) {
  CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  auto others = routers(20, 8, "L");
  auto stored = floodfills;
  stored.insert(stored.end(), others.begin(), others.end());
  NetDbSim net(stored, {.floodfill = true, .wall_clock_start = kTestStart});
  net.through_tunnels(db_lookup(Bytes(32, 1), LookupType::Router, others[0].id()));
  EXPECT_TRUE(logs.contains("failed to send database lookup reply to router"));
  EXPECT_TRUE(net.dials().empty());

  for (const auto& other : others) net.through_tunnels(router_store(other));  // held, so they can be named
  const Bytes key(32, 0x5c);
  net.through_tunnels(db_lookup(key, LookupType::Exploration, others[0].id(), std::nullopt, {others[1].id()}));
  EXPECT_EQ(net.dials(), std::vector<RouterId>{others[0].id()});
  auto session = net.connect(others[0].id());
  auto answers = drain(session);
  ASSERT_EQ(answers.size(), 1u);
  auto reply = DatabaseSearchReply::parse(answers.front().payload);
  ASSERT_TRUE(reply);
  std::vector<RouterId> candidates;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (i != 1) candidates.push_back(others[i].id());
  }
  candidates = by_distance(candidates, key);
  candidates.erase(candidates.begin() + 5, candidates.end());
  EXPECT_EQ(reply->routers, candidates);  // routers of the other table only, closest first
  EXPECT_EQ(RouterId::from(reply->from), net.local().id());

  // Through a reply tunnel: a TunnelGateway message to the gateway, dialed when needed.
  net.through_tunnels(db_lookup(key, LookupType::Exploration, others[0].id(), 77));
  answers = drain(session);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers.front().message_type, i2np::MessageType::TunnelGateway);
}

// The asker looks the routers of an exploration answer up at the floodfill, so the answer names
// only routers whose router infos the floodfill holds; a known router whose router info it does
// not hold (here: known at start, never stored) gives its table slot to one stored later.
TEST(Floodfill, ExplorationsNameOnlyRoutersItHoldsAndFreeTheSlotsOfOthers) {
  CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  // Identities carry random padding, so which bucket a router falls in changes from run to run:
  // of 100, the far half holds more than a bucket in all but about one run in a billion.
  auto known = routers(100, 100, "L");
  auto stored = floodfills;
  stored.insert(stored.end(), known.begin(), known.end());
  NetDbSim net(stored, {.floodfill = true, .wall_clock_start = kTestStart});
  const auto local_key = key_bytes_of(net.local().id());
  auto far_bucket = [&](const TestRouter& router) {
    return Distance::between(local_key, key_bytes_of(router.id())).highest_bit() == kNumBuckets - 1;
  };
  // The known routers of the far half fill its bucket, so a newcomer there finds no room.
  ASSERT_GT(std::count_if(known.begin(), known.end(), far_bucket), static_cast<std::ptrdiff_t>(kBucketSize));
  std::optional<TestRouter> newcomer;
  for (std::uint64_t seed = 200; !newcomer; ++seed) {
    auto candidate = stored_router(seed, "L");
    if (far_bucket(candidate)) newcomer = std::move(candidate);
  }
  // Stored routers from buckets that do not overflow, so they are surely in the table.
  std::vector<TestRouter> held;
  for (const auto& router : known) {
    if (held.size() < 3 && Distance::between(local_key, key_bytes_of(router.id())).highest_bit() < kNumBuckets - 2)
      held.push_back(router);
  }
  ASSERT_EQ(held.size(), 3u);
  for (const auto& router : held) net.through_tunnels(router_store(router));
  net.through_tunnels(router_store(*newcomer));

  const auto asker = known.back().id();
  auto session = net.connect(asker);
  auto explore = [&](const Bytes& key) {
    net.through_tunnels(db_lookup(key, LookupType::Exploration, asker));
    auto answers = drain(session);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return std::vector<RouterId>{};
    auto reply = DatabaseSearchReply::parse(answers.front().payload);
    EXPECT_TRUE(reply);
    return reply ? reply->routers : std::vector<RouterId>{};
  };
  const Bytes key(32, 0x3a);
  EXPECT_EQ(explore(key), by_distance(ids_of(held), key));  // the newcomer found its bucket full
  // Republished, the newcomer takes a slot the answer freed.
  net.through_tunnels(router_store(republished(*newcomer, {kDefaultPublishedMs + 1'000, 2}, "L")));
  auto with_newcomer = held;
  with_newcomer.push_back(*newcomer);
  EXPECT_EQ(explore(key), by_distance(ids_of(with_newcomer), key));
}

TEST(Floodfill, DispatchCountsEveryMessageAndABadOneDoesNotStopItsBatch) {
  CaptureLogs logs;
  FloodfillNet f;
  const auto& sender = f.floodfills[0].id();
  const auto publisher = stored_router(90, "L");
  f.net.deliver(sender, {db_lookup(Bytes(32, 2), LookupType::Normal, sender),
                         db_message(i2np::MessageType::DatabaseLookup, Bytes(40, 1)),
                         db_message(i2np::MessageType::DeliveryStatus, Bytes(12, 0)),
                         db_message(i2np::MessageType::Data, Bytes(4, 0)),
                         router_store(publisher, ReplyType{ReplyType::Router{4, sender}})});
  EXPECT_TRUE(logs.contains("unsupported lookup kind"));
  EXPECT_TRUE(logs.contains("malformed database lookup received"));
  EXPECT_TRUE(logs.contains("unsupported message"));
  EXPECT_EQ(logs.count("failed to handle message"), 1u);
  EXPECT_EQ(f.net.recorder().counter_value(metrics::kNumQueries), 2u);
  EXPECT_EQ(f.net.recorder().counter_value(metrics::kNetDbMessageCount), 5u);
  EXPECT_TRUE(f.stored(publisher.info.identity.hash(), LookupType::Router));
}

// Search replies count only from the floodfill a query asked, and a reply names at most 16
// routers worth a lookup, none whose key already has a query and never the local router.
TEST(SearchReplies, OnlyTheAskedFloodfillIsCreditedAndFanOutIsCapped) {
  CaptureLogs logs;
  auto floodfills = routers(1, 4, "Lf");
  NetDbSim net(floodfills, {.wall_clock_start = kTestStart});
  net.outbound_built(11);
  net.inbound_built(12, floodfills[3].id());
  const Bytes key(32, 0x44);
  const auto order = by_distance(ids_of(floodfills), key);
  auto running = net.handle().query_lease_set(key);
  ASSERT_TRUE(running.ok());
  net.settle();
  ASSERT_EQ(net.pool_messages().size(), 1u);  // asked: order[0]
  const auto own_query = stored_router(300, "L").id();
  auto other = net.handle().query_router_info(own_query);  // a key with a query of its own
  ASSERT_TRUE(other.ok());
  net.settle();
  (void)net.pool_messages();

  std::vector<RouterId> named;
  named.push_back(order[0]);                      // already asked: ignored
  named.push_back(own_query);                     // has a query of its own: not replaced
  named.push_back(net.local().id());              // ourselves: never looked up
  for (std::uint64_t i = 0; i < 20; ++i) named.push_back(stored_router(400 + i, "L").id());

  // From a router the query did not ask: dropped, nothing credited.
  net.deliver(order[1], {search_reply(key, named, order[1])});
  EXPECT_TRUE(logs.contains("search reply from a router that was not asked, dropped"));
  EXPECT_EQ(net.storage().get_profile(order[1])->num_lookup_failures, 0u);
  EXPECT_TRUE(net.pool_messages().empty());
  // Malformed from the asked one: refused, nothing credited.
  net.deliver(order[0], {db_message(i2np::MessageType::DatabaseSearchReply, Bytes(40, 0))});
  EXPECT_EQ(net.storage().get_profile(order[0])->num_lookup_failures, 0u);

  net.deliver(order[0], {search_reply(key, named, order[0])});
  EXPECT_EQ(net.storage().get_profile(order[0])->num_lookup_failures, 1u);
  auto lookups = net.pool_messages();
  // The first 16 named: one asked, one with its own query, ourselves, 13 lookups at the replying
  // floodfill.
  ASSERT_EQ(lookups.size(), 13u);
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::RouterDelivery>(&lookups[i].value);
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(delivery->router_id, order[0]);
    auto standard = i2np::Message::parse_standard(delivery->message);
    ASSERT_TRUE(standard);
    auto parsed = i2np::database::DatabaseLookup::parse(standard->payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(RouterId::from(parsed->key), named[3 + i]);
  }
  // The router-info query of its own still runs: its waiter is not cancelled yet.
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  EXPECT_TRUE(other.value().poll(cx).is_pending());
  // A reply for a key without a query: nothing, from anyone.
  net.deliver(order[0], {search_reply(Bytes(32, 0x45), named, order[0])});
  EXPECT_EQ(net.storage().get_profile(order[0])->num_lookup_failures, 1u);
}

// Without exploratory tunnels an exploration goes directly to the floodfill, flag 0x0c; its reply
// leads to direct router-info lookups for the routers still unknown.
TEST(Exploration, WithoutTunnelsGoesDirectlyAndLooksUpTheUnknown) {
  CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  NetDbSim net(floodfills, {.wall_clock_start = kTestStart});
  net.sim().run_until([&] { return logs.contains("send router exploration query"); }, 400s);
  net.settle();
  auto dialed = net.dials();
  ASSERT_EQ(dialed.size(), 1u);
  const auto floodfill = dialed.front();
  auto session = net.connect(floodfill);
  auto sent = drain(session);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent.front().payload.size(), 67u);
  EXPECT_EQ(sent.front().payload[64], 0x0c);
  auto parsed = i2np::database::DatabaseLookup::parse(sent.front().payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reply.router_id(), net.local().id());
  EXPECT_EQ(parsed->lookup, LookupType::Exploration);

  const auto newcomers = routers(500, 3, "L");
  std::vector<RouterId> named = {net.local().id(), floodfills[1].id()};
  for (const auto& n : newcomers) named.push_back(n.id());
  // The same reply from another floodfill is not taken.
  auto other_session = net.connect(floodfills[0].id() == floodfill ? floodfills[2].id() : floodfills[0].id());
  net.deliver(floodfills[0].id() == floodfill ? floodfills[2].id() : floodfills[0].id(),
              {search_reply(parsed->key, named, floodfill)});
  EXPECT_TRUE(drain(session).empty());
  net.deliver(floodfill, {search_reply(parsed->key, named, floodfill)});
  EXPECT_TRUE(logs.contains("router exploration succeeded, send database lookups"));
  auto lookups = drain(session);
  ASSERT_EQ(lookups.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lookups[i].payload[64], 0x08);
    EXPECT_EQ(RouterId::from(std::span(lookups[i].payload).first(32)), newcomers[i].id());
  }
  // One answers: learned; a router-info reply from anyone for a key with a lookup is taken.
  net.deliver(floodfill, {router_store(newcomers[1])});
  EXPECT_TRUE(logs.contains("router info query reply received"));
  EXPECT_TRUE(net.storage().contains_router(newcomers[1].id()));
  EXPECT_EQ(net.storage().get_profile(floodfill)->num_lookup_successes, 1u);
}

TEST(Exploration, ThroughTunnelsIsA71ByteLookupWithATunnelReply) {
  CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  NetDbSim net(floodfills, {.wall_clock_start = kTestStart});
  net.outbound_built(21);
  net.inbound_built(22, floodfills[2].id());
  net.sim().run_until([&] { return net.pool().message_rx.len() > 0; }, 400s);
  auto pooled = net.pool_messages();
  ASSERT_EQ(pooled.size(), 1u);
  auto* delivery = std::get_if<tunnel::pool::TunnelPoolMessage::RouterDelivery>(&pooled.front().value);
  ASSERT_NE(delivery, nullptr);
  EXPECT_EQ(delivery->outbound_tunnel, TunnelId(21));
  auto standard = i2np::Message::parse_standard(delivery->message);
  ASSERT_TRUE(standard);
  ASSERT_EQ(standard->payload.size(), 71u);
  EXPECT_EQ(standard->payload[64], 0x0d);
  auto parsed = i2np::database::DatabaseLookup::parse(standard->payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reply.router_id(), floodfills[2].id());
  // Any floodfill may be asked: it is chosen independently of the key.
  const auto all = ids_of(floodfills);
  EXPECT_NE(std::find(all.begin(), all.end(), delivery->router_id), all.end());
  // Never answered: one step later the exploration is over, not retried.
  net.sim().run_for(2s);
  EXPECT_TRUE(logs.contains("query timed out"));
  EXPECT_TRUE(net.pool_messages().empty());
}

// One session stores 12,000 fresh router infos and 12,000 lease sets, more than either store
// holds, asking for no acknowledgement; afterwards honest stores from other routers, and one out
// of a tunnel, are acknowledged and answered with at once, while the flooder holds only its share.
TEST(Floodfill, ASenderFloodingBothStoresLeavesRoomForEveryoneElse) {
  FloodfillNet f;
  const auto flooder = stored_router(9000, "L");
  constexpr std::size_t kFlood = 12'000;
  constexpr std::uint32_t now = 1'700'000'600;
  std::vector<std::array<std::uint8_t, 32>> router_keys, lease_set_keys;
  for (std::size_t first = 0; first < kFlood; first += 500) {
    std::vector<i2np::Message> batch;
    for (std::size_t i = first; i < first + 500; ++i) {
      const auto router = stored_router(20'000 + i, "L");
      router_keys.push_back(router.id().to_bytes());
      batch.push_back(router_store(router));
      const auto lease_set = make_lease_set(40'000 + i, now - 10, 600, {now + 500});
      lease_set_keys.push_back(lease_set.key);
      batch.push_back(lease_set_store(lease_set));
    }
    f.net.deliver(flooder.id(), std::move(batch));
  }
  EXPECT_TRUE(f.received().empty());
  // The flooder's latest entries are kept, its first ones made room for them.
  EXPECT_TRUE(f.stored(router_keys.back(), LookupType::Router));
  EXPECT_TRUE(f.stored(lease_set_keys.back(), LookupType::LeaseSet));
  EXPECT_FALSE(f.stored(router_keys.front(), LookupType::Router));
  EXPECT_FALSE(f.stored(lease_set_keys.front(), LookupType::LeaseSet));
  const auto share = kMaxStoredEntries / kRouterShareDivisor;
  EXPECT_TRUE(f.stored(router_keys[kFlood - share], LookupType::Router));
  EXPECT_FALSE(f.stored(router_keys[kFlood - share - 1], LookupType::Router));

  // Honest stores, each asking for an acknowledgement: a router info and a lease set over the
  // sessions of other routers, a lease set out of a tunnel.
  const auto& honest = f.floodfills[1].id();
  const auto publisher = stored_router(51, "LR");
  const auto lease_set = make_lease_set(52, now - 10, 600, {now + 500});
  const auto tunnelled = make_lease_set(53, now - 10, 600, {now + 500});
  f.net.deliver(publisher.id(), {router_store(publisher, ReplyType{ReplyType::Router{701, honest}})});
  f.net.deliver(f.floodfills[2].id(), {lease_set_store(lease_set, ReplyType{ReplyType::Router{702, honest}})});
  f.net.through_tunnels(lease_set_store(tunnelled, ReplyType{ReplyType::Router{703, honest}}));
  std::vector<std::uint32_t> acknowledged;
  for (const auto& m : drain(f.sessions.at(honest))) {
    if (m.message_type == i2np::MessageType::DeliveryStatus) {
      acknowledged.push_back(i2np::DeliveryStatus::parse(m.payload)->message_id);
    }
  }
  EXPECT_EQ(acknowledged, (std::vector<std::uint32_t>{701, 702, 703}));
  EXPECT_EQ(f.stored(publisher.info.identity.hash(), LookupType::Router), compressed(publisher));
  EXPECT_EQ(f.stored(lease_set.key, LookupType::LeaseSet), lease_set.bytes);
  EXPECT_EQ(f.stored(tunnelled.key, LookupType::LeaseSet), tunnelled.bytes);
}

// Fresh router identities are free: 12,000 of them behind one address, each storing one router
// info and one lease set, take no more than that address's share of either store. The entries
// that 200 routers from other addresses stored before are all still answered with, and so is an
// honest store made after the flood.
TEST(Floodfill, FreshRoutersBehindOneAddressHoldOnlyItsShare) {
  FloodfillNet f;
  constexpr std::uint32_t now = 1'700'000'600;
  using korvalen_base::net::IpAddr;
  std::vector<std::array<std::uint8_t, 32>> honest_routers, honest_lease_sets;
  for (std::uint32_t i = 0; i < 200; ++i) {
    const auto sender = stored_router(60'000 + i, "L");
    auto session = f.net.connect(sender.id(), IpAddr::v4(127, 100, static_cast<std::uint8_t>(i), 1));
    const auto router = stored_router(61'000 + i, "L");
    const auto lease_set = make_lease_set(62'000 + i, now - 10, 600, {now + 500});
    honest_routers.push_back(router.id().to_bytes());
    honest_lease_sets.push_back(lease_set.key);
    f.net.deliver(sender.id(), {router_store(router), lease_set_store(lease_set)});
  }

  constexpr std::size_t kSybils = 12'000;
  const auto sybil_address = IpAddr::v4(127, 66, 0, 1);
  std::vector<korvalen_base::task::Receiver<std::vector<std::uint8_t>>> sybil_sessions;
  std::vector<std::array<std::uint8_t, 32>> sybil_routers, sybil_lease_sets;
  for (std::size_t i = 0; i < kSybils; ++i) {
    std::array<std::uint8_t, 32> id{};
    id[0] = 0xee;
    id[1] = static_cast<std::uint8_t>(i >> 8);
    id[2] = static_cast<std::uint8_t>(i);
    const auto sybil = RouterId::from(id);
    const auto router = stored_router(70'000 + i, "L");
    const auto lease_set = make_lease_set(90'000 + i, now - 10, 600, {now + 500});
    sybil_routers.push_back(router.id().to_bytes());
    sybil_lease_sets.push_back(lease_set.key);
    sybil_sessions.push_back(f.net.connect(sybil, sybil_address));
    f.net.deliver(sybil, {router_store(router), lease_set_store(lease_set)});
  }

  // The address keeps its latest entries, exactly its share of each store.
  const auto share = kMaxStoredEntries / kAddressShareDivisor;
  EXPECT_TRUE(f.stored(sybil_routers[kSybils - share], LookupType::Router));
  EXPECT_FALSE(f.stored(sybil_routers[kSybils - share - 1], LookupType::Router));
  EXPECT_TRUE(f.stored(sybil_lease_sets[kSybils - share], LookupType::LeaseSet));
  EXPECT_FALSE(f.stored(sybil_lease_sets[kSybils - share - 1], LookupType::LeaseSet));
  for (std::size_t i = 0; i < honest_routers.size(); ++i) {
    EXPECT_TRUE(f.stored(honest_routers[i], LookupType::Router)) << i;
    EXPECT_TRUE(f.stored(honest_lease_sets[i], LookupType::LeaseSet)) << i;
  }
  const auto late = make_lease_set(63'000, now - 10, 600, {now + 500});
  f.net.deliver(f.floodfills[2].id(), {lease_set_store(late)});
  EXPECT_EQ(f.stored(late.key, LookupType::LeaseSet), late.bytes);
}

// A model of the admission rule beside the store: the share per sender, the eviction from the
// heaviest sender when full, the oldest when every sender holds the same.
TEST(BoundedStore, SharesPerSenderAndAFullStoreMakesRoomInsteadOfRefusing) {
  auto key = [](std::uint8_t n) {
    KeyBytes k{};
    k[0] = n;
    k[1] = 1;
    return k;
  };
  auto sender = [](std::uint8_t n) {
    SenderKey s{};
    s[0] = n;
    return s;
  };
  BoundedStore<int> store(16);  // a router may hold 2, the stores without a router 8
  ASSERT_EQ(store.share_of(sender(1)), 2u);
  ASSERT_EQ(store.share_of(kNoSender), 8u);

  // One router storing again and again keeps only its two latest entries.
  for (std::uint8_t n = 0; n < 10; ++n) EXPECT_EQ(store.put(key(n), n, sender(1)), n >= 2);
  EXPECT_EQ(store.held_by(sender(1)), 2u);
  EXPECT_EQ(store.find(key(7)), nullptr);
  EXPECT_EQ(*store.find(key(8)), 8);
  EXPECT_EQ(*store.find(key(9)), 9);

  // Stores without a router share one larger share.
  for (std::uint8_t n = 10; n < 20; ++n) store.put(key(n), n);
  EXPECT_EQ(store.held_by(kNoSender), 8u);
  EXPECT_EQ(store.find(key(11)), nullptr);
  EXPECT_NE(store.find(key(12)), nullptr);
  EXPECT_EQ(store.size(), 10u);

  // Six more routers with one entry each fill the store: the newcomer takes the oldest entry of
  // the heaviest sender, the stores without a router.
  for (std::uint8_t n = 2; n < 8; ++n) EXPECT_FALSE(store.put(key(20 + n), n, sender(n)));
  ASSERT_TRUE(store.full());
  EXPECT_TRUE(store.put(key(40), 40, sender(40)));
  EXPECT_EQ(store.find(key(12)), nullptr);
  EXPECT_EQ(*store.find(key(40)), 40);
  EXPECT_EQ(store.held_by(kNoSender), 7u);

  // A replacement is charged to the sender of the new bytes and makes no room.
  EXPECT_FALSE(store.put(key(8), 80, sender(2)));
  EXPECT_EQ(*store.find(key(8)), 80);
  EXPECT_EQ(store.held_by(sender(1)), 1u);
  EXPECT_EQ(store.held_by(sender(2)), 2u);
  EXPECT_EQ(store.size(), 16u);

  // Pruning releases the shares; when every sender holds one entry, the oldest goes.
  EXPECT_EQ(store.remove_if([](int v) { return v >= 13 && v < 20; }), 7u);
  EXPECT_EQ(store.held_by(kNoSender), 0u);
  EXPECT_EQ(store.remove_if([](int v) { return v == 80; }), 1u);
  std::size_t fill = 0;
  for (std::uint8_t n = 50; store.size() < 16; ++n, ++fill) store.put(key(n), n, sender(n));
  EXPECT_EQ(fill, 8u);
  // Now: sender 1 holds key 9 (oldest of all), senders 2 to 7, 40 and 50 to 57 one each.
  EXPECT_TRUE(store.put(key(99), 99, sender(99)));
  EXPECT_EQ(store.find(key(9)), nullptr);
  EXPECT_EQ(store.held_by(sender(1)), 0u);
  EXPECT_EQ(store.evicted(), 8u + 2u + 1u + 1u);
  EXPECT_EQ(kMaxStoredEntries, 10'000u);
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
