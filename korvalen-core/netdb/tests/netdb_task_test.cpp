// The network-database task on the simulated runtime, with a test pool and a transport service
// played by the test: queries step by step in virtual time, commands, readiness, direct sends
// with their caps, and how the task ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/netdb/tests/netdb_sim.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::netdb::testing {
namespace {

using tunnel::pool::TunnelPoolMessage;

// The result refers into `all`, so the vector must outlive it. An unknown id throws, which fails
// the running test instead of handing back a wrong router.
const TestRouter& find(const std::vector<TestRouter>& all, const RouterId& id) {
  for (const auto& router : all) {
    if (router.id() == id) return router;
  }
  throw std::runtime_error("unknown router");
}

TEST(NetDbTask, ExplorationIntervalShortensFrom2500StoredRouters) {
  // The values sit on both sides of the ends of the ranges, and ~0 would show an overflow if the
  // random number were added before being reduced.
  for (std::uint64_t r : {0ull, 1ull, 169ull, 170ull, 339ull, ~0ull}) {
    const auto slow = exploration_interval(2499, r);
    EXPECT_GE(slow, 170s);
    EXPECT_LE(slow, 339s);
    const auto fast = exploration_interval(2500, r);
    EXPECT_GE(fast, 27s);
    EXPECT_LE(fast, 54s);
  }
  // Pins the upper ends as reachable: 170 s + 169 s = 339 s below the threshold, and 54 s from
  // 2500 routers on.
  EXPECT_EQ(exploration_interval(2499, 169), 339s);
  EXPECT_EQ(exploration_interval(2500, 54), 54s);
}

TEST(NetDbTask, StartsWithTheStoredFloodfillsAndCountsThem) {
  // Has to exist before the NetDbSim, whose constructor already runs the task far enough to log
  // its start.
  korvalen_base::log::CaptureLogs logs;
  auto stored = routers(1, 4, "Lf");
  auto others = routers(100, 3, "L");
  stored.insert(stored.end(), others.begin(), others.end());
  NetDbSim net(stored, {.floodfill = true});
  auto started = logs.find("starting netdb");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->field("num_floodfills"), "4");
  EXPECT_EQ(started->field("floodfill"), "true");
  // The local router is a floodfill here too, yet the count is 4 and not 5: it covers the stored
  // floodfills alone.
  EXPECT_EQ(net.recorder().counter_value(metrics::kFloodfillCount), 4u);

  // Closest-floodfill answers hold the floodfills only, each with its static key.
  auto reply = net.handle().get_closest_floodfills(std::vector<std::uint8_t>(32, 5));
  ASSERT_TRUE(reply.ok());
  auto floodfills = await_reply(net.sim(), reply.value());
  ASSERT_TRUE(floodfills && *floodfills);
  ASSERT_EQ((*floodfills)->size(), 4u);
  std::vector<RouterId> ids;
  for (const auto& [id, key] : **floodfills) {
    ids.push_back(id);
    // Ids and static keys travel in pairs, so a key attached to the wrong floodfill would show
    // here.
    EXPECT_EQ(key, find(stored, id).info.identity.static_key());
  }
  // `ids` keeps the order of the answer, and by_distance sorts a copy, so equality means the
  // answer came closest first.
  EXPECT_EQ(ids, by_distance(ids, std::vector<std::uint8_t>(32, 5)));
}

TEST(NetDbTask, WaitUntilReadyNeedsBothDirections) {
  auto floodfills = routers(1, 2, "Lf");
  NetDbSim net(floodfills);
  auto early = net.handle().wait_until_ready();
  ASSERT_TRUE(early.ok());
  // One direction is not enough: the waiter that asked before any tunnel existed must still be
  // pending after this.
  net.inbound_built(7, floodfills[0].id());
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  EXPECT_TRUE(early.value().poll(cx).is_pending());
  net.outbound_built(8);
  // Polled directly, not through await_reply, so the answer must have come with the settle inside
  // outbound_built.
  auto answered = early.value().poll(cx);
  ASSERT_TRUE(answered.is_ready());
  EXPECT_TRUE(answered->has_value());
  // Asked when both directions are already up. No further tunnel event follows, so the answer must
  // come from the state the netDb keeps.
  auto late = net.handle().wait_until_ready();
  ASSERT_TRUE(late.ok());
  auto at_once = await_reply(net.sim(), late.value(), 1s);
  ASSERT_TRUE(at_once && *at_once);
}

// A lease-set query whose floodfills never answer: one lookup every 1.6 s to the next closest
// floodfill, round robin over the tunnels, each silent floodfill penalised, Timeout at 20.8 s.
TEST(NetDbTask, LeaseSetQueryAgainstSilentFloodfillsTimesOutAfterThirteenLookups) {
  // Twenty floodfills are more than the thirteen lookups that fit, so the query ends by time and
  // not for want of anyone to ask.
  auto floodfills = routers(1, 20, "Lf");
  NetDbSim net(floodfills);
  // Two outbound and three inbound tunnels make the two rotations tell apart: lookup 4 goes out
  // through 101 (4 % 2 = 0) and names 202 (4 % 3 = 1) for the reply.
  net.outbound_built(101);
  net.outbound_built(102);
  net.inbound_built(201, floodfills[0].id());
  net.inbound_built(202, floodfills[1].id());
  net.inbound_built(203, floodfills[2].id());

  const std::vector<std::uint8_t> key(32, 0x42);
  std::vector<RouterId> ids;
  for (const auto& f : floodfills) ids.push_back(f.id());
  const auto expected_order = by_distance(ids, key);

  const auto start = net.sim().now();
  auto reply = net.handle().query_lease_set(key);
  ASSERT_TRUE(reply.ok());
  std::vector<std::pair<korvalen_base::task::Duration, TunnelPoolMessage>> lookups;
  std::optional<std::optional<LeaseSetResult>> outcome;
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  while (!outcome && net.sim().now().since_start() - start.since_start() < 60s) {
    // Stops at the first moment an answer or a lookup is there, so the time noted below is the
    // time the lookup was sent, not the end of some fixed slice.
    net.sim().run_until(
        [&] {
          // The answer is polled on each check, while the pool's channel is merely measured by
          // length. The lookup stays in it for pool_messages() to take out.
          if (auto polled = reply.value().poll(cx); polled.is_ready()) outcome.emplace(polled.take());
          return outcome || net.pool().message_rx.len() > 0;
        },
        60s);
    for (auto& message : net.pool_messages()) {
      lookups.emplace_back(net.sim().now().since_start() - start.since_start(), std::move(message));
    }
  }
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_FALSE((*outcome)->ok());
  EXPECT_EQ((*outcome)->error(), error::QueryError::Timeout);
  // The end comes where a fourteenth lookup would be due: 13 x 1.6 s = 20.8 s. The thirteenth
  // floodfill thus gets its full 1.6 s to answer.
  EXPECT_NEAR(std::chrono::duration<double>(net.sim().now().since_start() - start.since_start()).count(), 20.8, 0.01);

  ASSERT_EQ(lookups.size(), 13u);
  const std::uint32_t outbound[] = {101, 102};
  const std::uint32_t inbound[] = {201, 202, 203};
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(i);
    // Lookup 0 goes out at once and lookup 12 at 19.2 s. The check is against the start and not
    // the previous lookup, so drift would add up and show.
    EXPECT_NEAR(std::chrono::duration<double>(lookups[i].first).count(), 1.6 * static_cast<double>(i), 0.01);
    auto* delivery = std::get_if<TunnelPoolMessage::RouterDelivery>(&lookups[i].second.value);
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(delivery->router_id, expected_order[i]);
    EXPECT_EQ(delivery->outbound_tunnel, TunnelId(outbound[i % 2]));
    // Opened with the static key of the floodfill the delivery is addressed to, so a lookup sealed
    // for another router would fail here.
    auto opened = open_lease_set_lookup(delivery->message, find(floodfills, delivery->router_id).static_key);
    ASSERT_TRUE(opened);
    // 32 bytes of key, 32 of reply gateway, 1 of flags, 4 of reply tunnel id and 2 for an ignore
    // count of zero make 71.
    EXPECT_EQ(opened->lookup_bytes.size(), 71u);
    // The flags follow the two 32-byte fields, hence index 64. 0x05 is lookup type 1 shifted left
    // by two, plus the low bit that says a reply tunnel id follows.
    EXPECT_EQ(opened->lookup_bytes[64], 0x05);
    EXPECT_EQ(opened->length_field, opened->bytes_after_length);
    EXPECT_TRUE(opened->local_clove);
    EXPECT_EQ(opened->num_blocks, 2u);
    const auto& reply_tunnel = std::get<i2np::database::LookupReplyType::Tunnel>(opened->lookup->reply.value);
    EXPECT_EQ(reply_tunnel.tunnel_id, TunnelId(inbound[i % 3]));
    // Tunnel i % 3 was announced above with floodfill i % 3 as its gateway, so id and gateway must
    // come from the same lease.
    EXPECT_EQ(reply_tunnel.router_id, floodfills[i % 3].id());
  }
  for (std::size_t i = 0; i < 20; ++i) {
    const auto profile = net.storage().get_profile(expected_order[i]);
    ASSERT_TRUE(profile);
    // The thirteenth floodfill, i = 12, is penalised as well, though its silence ended the query
    // and no further step followed. The seven never asked stay at 0.
    EXPECT_EQ(profile->num_lookup_no_responses, i < 13 ? 1u : 0u) << i;
  }
}

// Exploratory tunnels replaced while a lease-set query waits for a lost answer (as after a
// restart, when the first tunnels go while answers to them are still on their way): the next
// step asks through the tunnels that replaced them, and once no inbound tunnel is left the step
// ends the query with NoTunnel instead of leaving it to wait.
TEST(NetDbTask, LeaseSetQueryStepsOverReplacedTunnelsAndEndsWithoutThem) {
  using tunnel::pool::TunnelPoolEvent;
  // Five floodfills for at most three steps, so running out of them cannot be what ends the query.
  auto floodfills = routers(1, 5, "Lf");
  NetDbSim net(floodfills);
  net.outbound_built(101);
  net.inbound_built(201, floodfills[0].id());

  const std::vector<std::uint8_t> key(32, 0x17);
  const auto start = net.sim().now().since_start();
  auto reply = net.handle().query_lease_set(key);
  ASSERT_TRUE(reply.ok());
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  std::optional<std::optional<LeaseSetResult>> outcome;
  // The next lookup handed to the pool, with when it went out; none once the query has ended.
  auto next_lookup = [&]() -> std::optional<std::pair<double, TunnelPoolMessage>> {
    // The 10 s limit is well above the 1.6 s between steps, so an empty result means in practice
    // that the query has ended; the test confirms it through `outcome`.
    net.sim().run_until(
        [&] {
          if (auto polled = reply.value().poll(cx); polled.is_ready()) outcome.emplace(polled.take());
          return outcome || net.pool().message_rx.len() > 0;
        },
        10s);
    auto messages = net.pool_messages();
    if (messages.empty()) return std::nullopt;
    // A step asks a single floodfill. Two messages at once would mean that steps had run together.
    EXPECT_EQ(messages.size(), 1u);
    const auto at = std::chrono::duration<double>(net.sim().now().since_start() - start).count();
    return std::make_pair(at, std::move(messages.front()));
  };
  struct Sent {
    TunnelId outbound;
    TunnelId reply_tunnel;
  };
  // Gives nothing for a message that is not a router delivery, has no outbound tunnel, does not
  // open or names no reply tunnel. The caller's ASSERT then stops the test before any field is
  // read.
  auto sent_through = [&](const TunnelPoolMessage& message) -> std::optional<Sent> {
    const auto* delivery = std::get_if<TunnelPoolMessage::RouterDelivery>(&message.value);
    if (delivery == nullptr || !delivery->outbound_tunnel) return std::nullopt;
    auto opened = open_lease_set_lookup(delivery->message, find(floodfills, delivery->router_id).static_key);
    if (!opened || !opened->lookup) return std::nullopt;
    const auto* tunnel = std::get_if<i2np::database::LookupReplyType::Tunnel>(&opened->lookup->reply.value);
    if (tunnel == nullptr) return std::nullopt;
    return Sent{*delivery->outbound_tunnel, tunnel->tunnel_id};
  };

  auto first = next_lookup();
  ASSERT_TRUE(first);
  auto first_sent = sent_through(first->second);
  ASSERT_TRUE(first_sent);
  EXPECT_EQ(first_sent->outbound, TunnelId(101));
  EXPECT_EQ(first_sent->reply_tunnel, TunnelId(201));

  // Both tunnels go before the answer comes back; new ones take their place.
  net.send_pool_event(TunnelPoolEvent{TunnelPoolEvent::OutboundTunnelExpired{TunnelId(101)}});
  // Each of these four pool events settles for 1 ms, so the exchange is done about 4 ms after the
  // first lookup, long before the step at 1.6 s.
  net.send_pool_event(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelExpired{TunnelId(201)}});
  net.outbound_built(102);
  net.inbound_built(202, floodfills[1].id());
  auto second = next_lookup();
  ASSERT_TRUE(second);
  // The new tunnels must not set off an early step: the second lookup still waits for its time.
  EXPECT_NEAR(second->first, 1.6, 0.01);
  auto second_sent = sent_through(second->second);
  ASSERT_TRUE(second_sent);
  EXPECT_EQ(second_sent->outbound, TunnelId(102));
  EXPECT_EQ(second_sent->reply_tunnel, TunnelId(202));

  // The last inbound tunnel goes too: the next step cannot name a reply tunnel and ends the query.
  net.send_pool_event(TunnelPoolEvent{TunnelPoolEvent::InboundTunnelExpired{TunnelId(202)}});
  // Outbound tunnel 102 is still up, so the missing reply tunnel alone must end the query.
  EXPECT_FALSE(next_lookup());
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_FALSE((*outcome)->ok());
  EXPECT_EQ((*outcome)->error(), error::QueryError::NoTunnel);
  // 3.2 s is the third step, 2 x 1.6 s. The query ends when that step is due, not at the moment
  // the tunnel expires and not at the 20.8 s timeout.
  EXPECT_NEAR(std::chrono::duration<double>(net.sim().now().since_start() - start).count(), 3.2, 0.01);
  // The key has left the running queries: with a tunnel back, a new query asks at once rather
  // than joining a query that waits for nothing.
  net.inbound_built(203, floodfills[2].id());
  // Tunnel 102 never expired, so inbound tunnel 203 is all that was missing for a query to go out.
  auto again = net.handle().query_lease_set(key);
  ASSERT_TRUE(again.ok());
  net.settle();
  EXPECT_EQ(net.pool_messages().size(), 1u);
}

TEST(NetDbTask, QueriesJoinSameKindAndRefuseAnother) {
  korvalen_base::log::CaptureLogs logs;
  auto floodfills = routers(1, 3, "Lf");
  NetDbSim net(floodfills);
  net.outbound_built(1);
  net.inbound_built(2, floodfills[0].id());
  // The id of a stored router serves both as a lease-set key and as a router id, which makes the
  // two kinds of query meet on the same 32 bytes.
  const auto key = floodfills[2].id().to_vec();
  auto first = net.handle().query_lease_set(key);
  auto second = net.handle().query_lease_set(key);
  auto other_kind = net.handle().query_router_info(floodfills[2].id());
  ASSERT_TRUE(first.ok() && second.ok() && other_kind.ok());
  // All three commands are already queued and are handled in the order sent, so the first starts
  // the query, the second joins it and the third meets one of another kind.
  net.settle();
  EXPECT_TRUE(logs.contains("lease set query already in progress, adding subscriber"));
  EXPECT_TRUE(logs.contains("unable to handle router info query, different kind of query already in progress"));
  // The 1 s limit lies before the running query's second step, so the refusal is seen while that
  // query is still under way.
  auto refused = await_reply(net.sim(), other_kind.value(), 1s);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);  // cancelled, no value
  // The wait for `first` runs the query to its end. The joined `second` must then have its answer
  // too, with the same error.
  auto a = await_reply(net.sim(), first.value());
  auto b = await_reply(net.sim(), second.value());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->error(), (*b)->error());
  // After three lookups 1.6 s apart nobody is left to ask, well before the thirteen lookups that
  // lead to Timeout.
  EXPECT_EQ((*a)->error(), error::QueryError::NoFloodfills);  // three floodfills, all silent
}

TEST(NetDbTask, FirstStepErrors) {
  struct Case {
    const char* name;
    std::vector<TestRouter> stored;
    bool tunnels;
    error::QueryError lease_set;
  };
  std::vector<Case> cases;
  // Each case lacks one thing: here the tunnels are up and only the floodfills are missing, in the
  // next it is the reverse. The error therefore names a single cause.
  cases.push_back({"no floodfills", routers(1, 2, "L"), true, error::QueryError::NoFloodfills});
  cases.push_back({"no tunnels", routers(1, 2, "Lf"), false, error::QueryError::NoTunnel});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetDbSim net(c.stored);
    if (c.tunnels) {
      net.outbound_built(1);
      net.inbound_built(2, c.stored[0].id());
    }
    auto reply = net.handle().query_lease_set(std::vector<std::uint8_t>(32, 9));
    ASSERT_TRUE(reply.ok());
    // With 1 s as the limit, less than the 1.6 s to a second step, the error has to come from the
    // first.
    auto outcome = await_reply(net.sim(), reply.value(), 1s);
    ASSERT_TRUE(outcome && *outcome);
    ASSERT_FALSE((*outcome)->ok());
    EXPECT_EQ((*outcome)->error(), c.lease_set);
    net.settle();
  }
}

// Without exploratory tunnels a router-info lookup goes directly to the floodfill: flag 0x08,
// from the local router, short header, dialed first and sent once the session is up.
TEST(NetDbTask, RouterInfoLookupWithoutTunnelsGoesDirectly) {
  auto floodfills = routers(1, 3, "Lf");
  NetDbSim net(floodfills);
  // This router is made but not handed to the NetDbSim, so its info is not stored and has to be
  // looked up.
  const auto wanted = stored_router(77, "L").id();
  auto reply = net.handle().query_router_info(wanted);
  ASSERT_TRUE(reply.ok());
  net.settle();
  const auto closest = by_distance({floodfills[0].id(), floodfills[1].id(), floodfills[2].id()}, wanted.to_vec());
  // Just the closest floodfill is dialed. The lookup waits with the netDb until the session is up,
  // and nothing went to the pool.
  EXPECT_EQ(net.dials(), std::vector<RouterId>{closest[0]});
  EXPECT_TRUE(net.pool_messages().empty());
  auto session = net.connect(closest[0]);
  // connect() has settled, so the waiting lookup is already in the receiver.
  auto sent = session.try_recv();
  ASSERT_TRUE(sent.ok());
  auto message = i2np::Message::parse_short(sent.value());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_type, i2np::MessageType::DatabaseLookup);
  // Four bytes fewer than the 71 of a lookup through tunnels, because a direct one has no reply
  // tunnel id: 32 + 32 + 1 + 2 = 67.
  ASSERT_EQ(message->payload.size(), 67u);
  // Lookup type 2 shifted left by two gives 0x08. The low bit is clear, so the answer is to come
  // directly to the router named in the second field.
  EXPECT_EQ(message->payload[64], 0x08);
  auto lookup = i2np::database::DatabaseLookup::parse(message->payload);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->reply.router_id(), net.local().id());
  EXPECT_TRUE(std::equal(lookup->key.begin(), lookup->key.end(), wanted.to_bytes().begin()));
  EXPECT_TRUE(lookup->ignore.empty());

  // The floodfill stays silent: the next one is asked 1.6 s later, the first penalised.
  net.sim().run_for(1600ms);
  // Two settles have already passed 2 ms, so another 1600 ms goes just beyond the second step and
  // stops well short of the third at 3.2 s.
  EXPECT_EQ(net.dials(), std::vector<RouterId>{closest[1]});
  EXPECT_EQ(net.storage().get_profile(closest[0])->num_lookup_no_responses, 1u);
}

// Waiting lists are bounded and nobody is dialed whose router info is not stored.
TEST(RouterDeliveries, WaitingIsBoundedAndOnlyStoredRoutersAreDialed) {
  korvalen_base::log::CaptureLogs logs;
  // Room for far more commands than are sent, so any limit seen below is that of RouterDeliveries
  // and not a full channel.
  auto [command_tx, command_rx] = korvalen_base::task::channel<transport::TransportManagerCommand>(4096);
  auto [event_tx, event_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(16);
  transport::TransportService service(std::move(command_tx), std::move(event_rx), transport::HashSeed{});
  RouterDeliveries deliveries;
  std::set<RouterId> stored;
  std::vector<RouterId> known;
  // 300 distinct ids, with the index spread over the first two bytes since one byte ends at 255.
  // That is 44 more than may be dialed at once.
  for (std::size_t i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> bytes(32, 0);
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    known.push_back(RouterId::from(bytes));
    stored.insert(known.back());
  }
  auto is_stored = [&](const RouterId& id) { return stored.contains(id); };
  const std::vector<std::uint8_t> message = {1, 2, 3};

  // A stranger is never dialed.
  const auto stranger = RouterId::from(std::vector<std::uint8_t>(32, 0xee));
  // The message is dropped, not kept for later: size() stays 0, so strangers cannot fill the
  // waiting lists.
  deliveries.send_message(service, {stranger}, message, std::nullopt, is_stored);
  EXPECT_EQ(deliveries.size(), 0u);
  EXPECT_TRUE(logs.contains("router info not stored, message dropped"));

  // 64 messages wait for one router; the 65th is dropped.
  for (int i = 0; i < 70; ++i) deliveries.send_message(service, {known[0]}, message, std::nullopt, is_stored);
  // 70 sent less 64 kept leaves 6 dropped, each with its own log line.
  EXPECT_EQ(logs.count("too many messages waiting for router, message dropped"), 6u);
  // 256 routers are dialed at most.
  deliveries.send_message(service, known, message, std::nullopt, is_stored);
  // known[0] is already being dialed, so 255 of the others fill the remaining places and the last
  // 44 are refused. Its own further message meets a full waiting list and does not count towards
  // those 44.
  EXPECT_EQ(deliveries.num_dialing(), kMaxDialingRouters);
  EXPECT_EQ(logs.count("too many routers being dialed, message dropped"), 300u - kMaxDialingRouters);
  std::size_t dials = 0;
  while (command_rx.try_recv().ok()) ++dials;
  // One command per router, although 64 messages wait for known[0]: later messages join the dial
  // that is under way.
  EXPECT_EQ(dials, kMaxDialingRouters);

  auto pending = deliveries.take_pending(known[0]);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), kMaxPendingPerRouter);
  // Taking the messages also frees the router's place among those being dialed, which is what lets
  // another router in.
  EXPECT_EQ(deliveries.num_dialing(), kMaxDialingRouters - 1);
  // remove() returns how many waiting messages it threw away. known[1] had the single one from the
  // round over all routers.
  EXPECT_EQ(deliveries.remove(known[1]), 1u);
  EXPECT_EQ(deliveries.num_dialing(), kMaxDialingRouters - 2);
}

TEST(RouterDeliveries, ExpiredWaitingMessagesAreDroppedAtConnectionTime) {
  korvalen_base::log::CaptureLogs logs;
  auto [command_tx, command_rx] = korvalen_base::task::channel<transport::TransportManagerCommand>(16);
  auto [event_tx, event_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(16);
  transport::TransportService service(std::move(command_tx), std::move(event_rx), transport::HashSeed{});
  RouterDeliveries deliveries;
  const auto router = RouterId::from(std::vector<std::uint8_t>(32, 1));
  auto always = [](const RouterId&) { return true; };
  // The expiry is compared with the time later passed to send_pending, 100 s. Equal counts as
  // expired, 101 s is still good, and a message without an expiry is kept whatever the time.
  deliveries.send_message(service, {router}, {1}, std::chrono::seconds(100), always);  // expires exactly now
  deliveries.send_message(service, {router}, {2}, std::chrono::seconds(101), always);
  deliveries.send_message(service, {router}, {3}, std::nullopt, always);

  auto [session_tx, session_rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(8);
  ASSERT_FALSE(event_tx.try_send(subsystem::InnerSubsystemEvent{
      subsystem::InnerSubsystemEvent::ConnectionEstablished{router, std::move(session_tx)}}));
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  // Without this poll the event would stay in the channel and the service would know no session to
  // send on.
  ASSERT_TRUE(service.poll_next(cx).is_ready());  // the service learns the session
  auto pending = deliveries.take_pending(router);
  ASSERT_TRUE(pending);
  deliveries.send_pending(service, std::move(*pending), std::chrono::seconds(100), router);
  EXPECT_EQ(logs.count("message has expired, will not send"), 1u);
  // The two that are left arrive in the order they were queued.
  EXPECT_EQ(session_rx.try_recv().value(), std::vector<std::uint8_t>{2});
  EXPECT_EQ(session_rx.try_recv().value(), std::vector<std::uint8_t>{3});
  EXPECT_FALSE(session_rx.try_recv().ok());
}

// Thousands of router-info queries for distinct keys: at most 512 run, the rest are refused
// with RetryFailure; lookups for routers that cannot be dialed wait nowhere.
TEST(NetDbTask, LoadStaysWithinTheCaps) {
  auto floodfills = routers(1, 5, "Lf");
  NetDbSim net(floodfills);
  std::vector<netdb::Reply<RouterInfoResult>> replies;
  std::size_t refused_by_channel = 0;
  for (std::size_t i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bytes(32, 0x11);
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    auto reply = net.handle().query_router_info(RouterId::from(bytes));
    if (reply.ok()) {
      replies.push_back(std::move(reply).value());
    } else {
      ++refused_by_channel;
    }
    // Lets the task empty the command channel after each 32 queries. Without it the handle could
    // refuse some, and the test would measure the channel and not the cap on queries. The last 24
    // are settled after the loop.
    if (i % 32 == 31) net.settle();
  }
  net.settle();
  EXPECT_EQ(refused_by_channel, 0u);
  std::size_t retry_failures = 0;
  korvalen_base::task::Context cx(korvalen_base::task::Waker::noop());
  // Each reply is polled once, with no time run in between. Queries within the cap are still
  // pending, so those counted were refused on arrival.
  for (auto& reply : replies) {
    auto polled = reply.poll(cx);
    // Checked from the outside in: answered, not cancelled, an error, and that error. A cancelled
    // reply has no value to read.
    if (polled.is_ready() && polled->has_value() && !(*polled)->ok() &&
        (*polled)->error() == error::QueryError::RetryFailure) {
      ++retry_failures;
    }
  }
  // 3000 less the 512 that may run leaves 2488 refusals. An exact match shows that no place was
  // left empty and none given twice.
  EXPECT_EQ(retry_failures, 3000u - kMaxActiveQueries);
  // Only the five floodfills are dialed, each once, and nothing is queued beyond the caps.
  auto dialed = net.dials();
  // A set drops duplicates, so equal sizes mean that no floodfill was dialed twice, however many
  // lookups wait for it.
  EXPECT_EQ(std::set<RouterId>(dialed.begin(), dialed.end()).size(), dialed.size());
  EXPECT_LE(dialed.size(), 5u);
  // The queries get time to step on while no dial is answered. Then all five floodfills are
  // reported as failed, and the task must live through another 30 s.
  net.sim().run_for(30s);
  for (const auto& f : floodfills) net.connection_failed(f.id());
  net.sim().run_for(30s);
  EXPECT_FALSE(net.ended());
}

TEST(NetDbTask, EndsWithItsInputsAndCancelsItsSubscribers) {
  struct Case {
    const char* name;
    std::function<void(NetDbSim&)> end;
  };
  // Two inputs whose end stops the task, each tried on a fresh netDb so that one cannot hide the
  // other.
  const std::vector<Case> cases = {
      {"pool shut down",
       [](NetDbSim& net) {
         net.send_pool_event(tunnel::pool::TunnelPoolEvent{tunnel::pool::TunnelPoolEvent::TunnelPoolShutDown{}});
       }},
      {"last handle dropped", [](NetDbSim& net) { net.drop_handle(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto floodfills = routers(1, 3, "Lf");
    NetDbSim net(floodfills);
    net.outbound_built(1);
    net.inbound_built(2, floodfills[0].id());
    // The floodfill asked never answers, so this query is still waiting when the input ends.
    auto running = net.handle().query_lease_set(std::vector<std::uint8_t>(32, 3));
    ASSERT_TRUE(running.ok());
    net.settle();
    c.end(net);
    net.settle();
    EXPECT_TRUE(net.ended());
    auto outcome = await_reply(net.sim(), running.value(), 1s);
    // The outer optional is set and the inner one empty: the subscriber learns at once that its
    // query is gone, without an error value and without waiting for a timeout.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
  }
}

}  // namespace
}  // namespace korvalen_core::netdb::testing
