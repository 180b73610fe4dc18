// The tunnel manager against a scripted transport service, on the simulated runtime.
#include "korvalen-core/tunnel/testing/sim_transit.hpp"
#include "korvalen-core/tunnel/tunnel_manager.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "korvalen-core/events/event_manager.hpp"
#include "korvalen-core/i2np/tunnel_gateway.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/transport/transport_service.hpp"
#include "korvalen-core/tunnel/testing/garlic_writer.hpp"
#include "korvalen-core/tunnel/testing/idle_pools.hpp"
#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/metrics/recorder.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/future.hpp"

namespace korvalen_core::tunnel {
namespace {

using namespace std::chrono_literals;
using i2np::MessageType;
using i2np::garlic::DeliveryInstructions;
using i2np::garlic::GarlicMessageBuilder;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Unit;
using R = SimRuntime;
using Event = transport::SubsystemEvent;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}
primitives::RouterId router_of(std::uint8_t b) { return primitives::RouterId::from(filled(b)); }

// The transport as the manager sees it: dials and sends are recorded, events are queued by the
// test, and the sessions of connected routers accept until `refuse_sends`.
struct Transport {
  std::vector<primitives::RouterId> dials;
  std::vector<std::pair<primitives::RouterId, std::vector<std::uint8_t>>> sent;
  std::deque<Event> events;
  // Why dials are refused, if they are.
  std::optional<error::ChannelError> refuse_dials;
  bool refuse_sends = false;
  bool ended = false;
  korvalen_base::task::Waker waker;
  std::function<void()> on_send;

  void push(Event e) {
    events.push_back(std::move(e));
    waker.wake();
  }
};

struct FakeService {
  std::shared_ptr<Transport> t;
  Result<void, error::ChannelError> dial(const primitives::RouterId& id) {
    t->dials.push_back(id);
    if (t->refuse_dials) return err(*t->refuse_dials);
    return Ok{};
  }
  Result<void, transport::SendFailure> send(const primitives::RouterId& id, std::vector<std::uint8_t> bytes) {
    if (t->refuse_sends) return err(transport::SendFailure{error::ChannelError::Full, std::move(bytes)});
    t->sent.emplace_back(id, std::move(bytes));
    if (t->on_send) t->on_send();
    return {};
  }
  korvalen_base::task::Poll<std::optional<Event>> poll_next(korvalen_base::task::Context& cx) {
    if (!t->events.empty()) {
      auto e = std::move(t->events.front());
      t->events.pop_front();
      return std::optional<Event>(std::move(e));
    }
    if (t->ended) return std::optional<Event>();
    t->waker = cx.waker();
    return korvalen_base::task::Pending;
  }
};

struct FakeContext {
  primitives::RouterId id = router_of(1);
  NoiseContext noise_context = NoiseContext::create(crypto::StaticPrivateKey(filled(0x21)), filled(1));
  std::shared_ptr<korvalen_base::metrics::Recorder> recorder = std::make_shared<korvalen_base::metrics::Recorder>();
  mutable events::EventManager<R>::Parts events = events::EventManager<R>::create(std::nullopt);
  const primitives::RouterId& router_id() const { return id; }
  const NoiseContext& noise() const { return noise_context; }
  // A move of the manager's first handle, which has no refresh timer, so that these runs go
  // idle; every copy of it would tick.
  events::EventHandle<R> event_handle() const { return std::move(events.handle); }
  korvalen_base::metrics::MetricsHandle metrics_handle() const {
    return korvalen_base::metrics::MetricsHandle::for_recorder(recorder);
  }
};

using Manager = TunnelManager<R, FakeService, testing::IdlePools<R>>;

std::vector<std::uint8_t> short_message(MessageType type, std::uint32_t id, std::size_t payload_len = 4) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.expiration = 2'000'000'000s;
  m.payload.assign(payload_len, 0x5a);
  return i2np::Message::serialize_short(std::move(m)).value();
}

// One manager on a simulated host, polled as a task; the test reaches it between runs.
struct Harness {
  Simulation sim{7};
  korvalen_runtime::sim::Host& host = sim.add_host(korvalen_base::net::IpAddr::v4(10, 0, 0, 1));
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  FakeContext context;
  std::shared_ptr<std::optional<Manager>> manager = std::make_shared<std::optional<Manager>>();
  std::optional<TunnelManagerHandle> handle;
  std::optional<NetDbMessageReceiver> netdb_rx;
  std::optional<pool::TunnelPoolHandle> exploratory;
  bool finished = false;

  explicit Harness(DialBufferLimits limits = {}, std::optional<config::TransitConfig> transit = std::nullopt) {
    sim.set_wall_clock_start(1'900'000'000s);
    auto [tx, rx] = korvalen_base::task::oneshot<shutdown::CompletionSender>();
    auto parts = Manager::create(FakeService{transport}, context, pool::TunnelPoolConfig{"exploratory"}, false,
                                 std::move(transit), shutdown::ShutdownHandle(std::move(rx)), limits);
    manager->emplace(std::move(parts.manager));
    handle.emplace(std::move(parts.handle));
    netdb_rx.emplace(std::move(parts.netdb_msg_rx));
    exploratory.emplace(std::move(parts.exploratory));
    host.spawn(korvalen_base::task::poll_fn([m = manager, this](korvalen_base::task::Context& cx)
                                                -> korvalen_base::task::Poll<Unit> {
      if ((*m)->poll(cx).is_pending()) return korvalen_base::task::Pending;
      finished = true;
      return Unit{};
    }));
    sim.run_until_idle();
  }
  Manager& m() { return **manager; }
  std::uint64_t counter(std::string_view name) { return context.recorder->counter_value(name).value_or(0); }
  void send(const primitives::RouterId& to, std::vector<std::uint8_t> bytes, std::optional<Feedback> f = {}) {
    m().send_to_router(to, std::move(bytes), std::move(f));
  }
};

TEST(TunnelManagerSend, BuffersDuringTheDialAndFlushesInOrder) {
  Harness h;
  // Every counter and gauge is exported from the start.
  const auto text = h.context.recorder->render_prometheus();
  for (const char* name : {"tunnel_message_count", "transit_tunnels_count", "tunnel_dropped_send_count",
                           "transit_dropped_rate_count"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  CaptureLogs logs;
  const auto b = router_of(2);
  auto [f1, r1] = korvalen_base::task::oneshot<Unit>();
  auto [f2, r2] = korvalen_base::task::oneshot<Unit>();
  h.send(b, short_message(MessageType::Data, 1), std::move(f1));
  h.send(b, short_message(MessageType::Data, 2), std::move(f2));
  EXPECT_EQ(h.transport->dials.size(), 1u);
  EXPECT_EQ(logs.count("start dialing router"), 1u);
  EXPECT_EQ(logs.count("router is being dialed, buffer message"), 1u);
  EXPECT_FALSE(r1.try_recv());

  // Each feedback fires after its own message was taken, before the next one is.
  std::vector<std::pair<bool, bool>> answered_at_send;
  bool got1 = false, got2 = false;
  h.transport->on_send = [&] {
    got1 = got1 || r1.try_recv().has_value();
    got2 = got2 || r2.try_recv().has_value();
    answered_at_send.emplace_back(got1, got2);
  };
  h.transport->push(Event{Event::ConnectionEstablished{b}});
  h.sim.run_until_idle();
  ASSERT_EQ(h.transport->sent.size(), 2u);
  EXPECT_EQ(h.transport->sent[0].second, short_message(MessageType::Data, 1));
  EXPECT_EQ(h.transport->sent[1].second, short_message(MessageType::Data, 2));
  EXPECT_EQ(answered_at_send, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
  h.transport->on_send = nullptr;
  EXPECT_TRUE(r2.try_recv());

  // Connected now: straight to the transport, no dial; a refusal is an ERROR and counted.
  h.send(b, short_message(MessageType::Data, 3));
  EXPECT_EQ(h.transport->dials.size(), 1u);
  h.transport->refuse_sends = true;
  auto [f3, r3] = korvalen_base::task::oneshot<Unit>();
  h.send(b, short_message(MessageType::Data, 4), std::move(f3));
  EXPECT_EQ(logs.find("failed to send message to router")->level, Level::Error);
  EXPECT_TRUE(r3.is_terminated());
  EXPECT_FALSE(r3.try_recv());
  EXPECT_EQ(h.counter(metrics::kDroppedSendCount), 1u);

  // A second establishment of a connected router is warned about.
  h.transport->push(Event{Event::ConnectionEstablished{b}});
  h.sim.run_until_idle();
  EXPECT_TRUE(logs.contains("invalid state for connected router"));
}

// A connected router whose session refuses everything (its channel full, as under a flood of
// transit traffic towards it): every message is counted, one line per interval is logged.
TEST(TunnelManagerSend, RefusedSendsAreCountedEachAndLoggedOncePerInterval) {
  Harness h;
  CaptureLogs logs;
  const auto b = router_of(2);
  h.send(b, short_message(MessageType::Data, 1));
  h.transport->push(Event{Event::ConnectionEstablished{b}});
  h.sim.run_until_idle();
  ASSERT_EQ(h.transport->sent.size(), 1u);
  h.transport->refuse_sends = true;
  for (std::uint32_t i = 0; i < 1000; ++i) h.send(b, short_message(MessageType::Data, 10 + i));
  EXPECT_EQ(logs.count("failed to send message to router"), 1u);
  h.sim.run_for(11s);
  h.send(b, short_message(MessageType::Data, 5000));
  EXPECT_EQ(h.counter(metrics::kDroppedSendCount), 1001u);
  EXPECT_EQ(logs.count("failed to send message to router"), 2u);
  std::vector<std::string> held;
  for (const auto& e : logs.events())
    if (e.message == "failed to send message to router") held.push_back(e.field("suppressed").value_or("-"));
  EXPECT_EQ(held, (std::vector<std::string>{"0", "999"}));
}

TEST(TunnelManagerSend, DialBufferIsCappedPerRouterAndInTotal) {
  {
    Harness h;
    const auto b = router_of(2);
    std::vector<FeedbackReceiver> feedbacks;
    for (std::uint32_t i = 0; i < 100; ++i) {
      auto [f, r] = korvalen_base::task::oneshot<Unit>();
      feedbacks.push_back(std::move(r));
      h.send(b, short_message(MessageType::Data, i), std::move(f));
    }
    EXPECT_EQ(h.m().buffered_messages(), 64u);
    EXPECT_EQ(h.counter(metrics::kDroppedSendCount), 36u);
    for (std::size_t i = 64; i < 100; ++i) EXPECT_TRUE(feedbacks[i].is_terminated()) << i;
    for (std::size_t i = 0; i < 64; ++i) EXPECT_FALSE(feedbacks[i].is_terminated()) << i;

    // The dial fails: every buffered feedback resolves cancelled, the next message dials again.
    h.transport->push(Event{Event::ConnectionFailure{b}});
    h.sim.run_until_idle();
    for (auto& r : feedbacks) EXPECT_TRUE(r.is_terminated() && !r.try_recv());
    EXPECT_EQ(h.m().buffered_messages(), 0u);
    h.send(b, short_message(MessageType::Data, 500));
    EXPECT_EQ(h.transport->dials.size(), 2u);
  }
  {
    // 256 KiB per router: four messages of 60 KiB fit, the fifth does not.
    Harness h;
    for (int i = 0; i < 5; ++i) h.send(router_of(3), short_message(MessageType::Data, i, 60 * 1024));
    EXPECT_EQ(h.m().buffered_messages(), 4u);
    EXPECT_EQ(h.counter(metrics::kDroppedSendCount), 1u);
  }
  {
    // In total: with small limits the third router's message no longer fits.
    Harness h(DialBufferLimits{64, 256 * 1024, 2, 8 * 1024 * 1024});
    for (std::uint8_t r = 2; r < 5; ++r) h.send(router_of(r), short_message(MessageType::Data, r));
    EXPECT_EQ(h.m().buffered_messages(), 2u);
    EXPECT_EQ(h.counter(metrics::kDroppedSendCount), 1u);
    // A closed connection frees its share.
    h.transport->push(Event{Event::ConnectionClosed{router_of(2)}});
    h.sim.run_until_idle();
    EXPECT_EQ(h.m().buffered_messages(), 1u);
  }
}

TEST(TunnelManagerSend, SelfAndRefusedDials) {
  Harness h;
  CaptureLogs logs;
  auto [f, r] = korvalen_base::task::oneshot<Unit>();
  const auto bytes = short_message(MessageType::DatabaseStore, 9);
  h.send(router_of(1), bytes, std::move(f));
  auto warn = logs.find("message incorrectly routed to self");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("message_type"), "DatabaseStore");
  EXPECT_EQ(warn->field("message_len"), std::to_string(bytes.size()));
  EXPECT_TRUE(h.transport->dials.empty());
  EXPECT_TRUE(r.is_terminated());

  // The line names why the dial could not be queued.
  for (const auto refused : {error::ChannelError::Full, error::ChannelError::Closed}) {
    logs.clear();
    h.transport->refuse_dials = refused;
    auto [f2, r2] = korvalen_base::task::oneshot<Unit>();
    h.send(router_of(5), bytes, std::move(f2));
    const auto failed = logs.find("failed to dial router");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("error"), error::debug(refused));
    EXPECT_TRUE(r2.is_terminated());
  }
  h.transport->refuse_dials.reset();
  h.send(router_of(5), bytes);
  EXPECT_EQ(h.transport->dials.size(), 3u);  // no entry was kept, so this dials again
}

TEST(TunnelManagerDispatch, RoutesByTypeAndCountsEveryMessage) {
  Harness h;
  CaptureLogs logs;
  auto message = [](MessageType type, std::vector<std::uint8_t> payload) {
    i2np::Message m;
    m.message_type = type;
    m.message_id = 3;
    m.payload = std::move(payload);
    return m;
  };
  for (auto type : {MessageType::Data, MessageType::TunnelBuildReply, MessageType::VariableTunnelBuildReply}) {
    EXPECT_TRUE(h.m().on_message(message(type, {1})).ok());
  }
  // Anyone can send these at will: one line per interval, the next one counting those held back.
  ASSERT_EQ(logs.count("unsupported message type"), 1u);
  EXPECT_EQ(logs.find("unsupported message type")->field("message_type"), "Data");
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(h.m().on_message(message(MessageType::Data, {1})).ok());
  EXPECT_EQ(logs.count("unsupported message type"), 1u);
  h.sim.run_for(std::chrono::seconds(10));
  logs.clear();
  EXPECT_TRUE(h.m().on_message(message(MessageType::TunnelBuildReply, {1})).ok());
  ASSERT_EQ(logs.count("unsupported message type"), 1u);
  EXPECT_EQ(logs.find("unsupported message type")->field("suppressed"), "1002");
  EXPECT_EQ(logs.find("unsupported message type")->field("message_type"), "TunnelBuildReply");
  for (int i = 0; i < 33; ++i) EXPECT_TRUE(h.m().on_message(message(MessageType::DeliveryStatus, {1})).ok());
  EXPECT_TRUE(logs.contains("failed to forward message to netdb"));  // the 33rd: full is success
  EXPECT_EQ(h.netdb_rx->len(), 32u);
  auto unrouted = h.m().on_message(message(MessageType::TunnelData, std::vector<std::uint8_t>(1028, 0)));
  EXPECT_FALSE(unrouted.ok());
  EXPECT_FALSE(h.m().on_message(message(MessageType::TunnelData, std::vector<std::uint8_t>(1027, 0))).ok());
  EXPECT_FALSE(h.m().on_message(message(MessageType::TunnelGateway, {0, 0, 0, 1, 0, 9, 1})).ok());
  EXPECT_EQ(h.counter(metrics::kDroppedDataCount), 3u);
  EXPECT_EQ(h.counter(metrics::kTunnelMessageCount), 1040u);

  // From the transport: a failure is logged and the batch goes on.
  subsystem::ReceivedMessages batch;
  batch.emplace_back(router_of(2), message(MessageType::TunnelData, std::vector<std::uint8_t>(1028, 0)));
  batch.emplace_back(router_of(2), message(MessageType::Data, {1}));
  h.transport->push(Event{Event::I2np{std::move(batch)}});
  h.sim.run_until_idle();
  EXPECT_TRUE(logs.contains("failed to handle external tunnel message"));
  EXPECT_EQ(h.counter(metrics::kTunnelMessageCount), 1042u);
}

// A tunnel whose task has ended but whose entry is still in the table: the previous hop goes on
// sending, each message is refused, one line per interval is logged.
TEST(TunnelManagerDispatch, MessagesForAClosedTunnelAreLoggedOncePerInterval) {
  Harness h;
  CaptureLogs logs;
  TunnelRoutingTable table = h.m().routing_table();  // a copy shares the entries
  auto [id, rx] = table.insert_tunnel(4, [] { return std::uint64_t{0x1234}; });
  { auto closed = std::move(rx); }
  const auto data = [&] {
    i2np::Message m;
    m.message_type = MessageType::TunnelData;
    m.message_id = 3;
    m.payload.assign(1028, 0);
    primitives::wire::store_be32(m.payload.data(), id.value());
    return m;
  };
  constexpr std::string_view kLine = "tunnel exist in the routing table but is closed";
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(h.m().on_message(data()).ok());
  EXPECT_EQ(logs.count(kLine), 1u);
  h.sim.run_for(std::chrono::seconds(11));
  EXPECT_FALSE(h.m().on_message(data()).ok());
  ASSERT_EQ(logs.count(kLine), 2u);
  std::vector<std::string> held;
  for (const auto& e : logs.events())
    if (e.message == kLine) held.push_back(e.field("suppressed").value_or("-"));
  EXPECT_EQ(held, (std::vector<std::string>{"0", "999"}));
}

TEST(TunnelManagerCommands, CreatesClientPoolsAndEndsWithItsHandles) {
  Harness h;
  auto reply = h.handle->create_tunnel_pool(pool::TunnelPoolConfig{"client"});
  ASSERT_TRUE(reply.ok());
  h.sim.run_until_idle();
  auto pool = reply.value().try_recv();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->config().name, "client");
  EXPECT_FALSE(h.finished);
  h.handle.reset();
  h.sim.run_until_idle();
  EXPECT_TRUE(h.finished);
}

// Garlic to the router's own key: local, router and tunnel cloves, expiry, destinations,
// replays, nesting and the forwarding rate.
struct GarlicCase : Harness {
  using Harness::Harness;
  NoiseContext sender = NoiseContext::create(crypto::StaticPrivateKey(filled(0x31)), filled(0x31));
  std::uint8_t next_ephemeral = 0x40;
  std::vector<std::uint8_t> seal(std::vector<std::uint8_t> plaintext) {
    return testing::seal_garlic(sender, context.noise().public_key(), filled(next_ephemeral++), std::move(plaintext));
  }
};

TEST(TunnelManagerGarlic, DeliversEachCloveWhereItsInstructionsSay) {
  GarlicCase h;
  CaptureLogs logs;
  const auto gateway = filled(3);
  const auto target = filled(4);
  const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch());
  auto plaintext = GarlicMessageBuilder()
                       .with_date_time(1)
                       .with_garlic_clove(MessageType::DatabaseStore, primitives::MessageId(11), now,
                                          DeliveryInstructions::local(), body)
                       .with_garlic_clove(MessageType::Data, primitives::MessageId(12), now - 1s,
                                          DeliveryInstructions::local(), body)
                       .with_garlic_clove(MessageType::Data, primitives::MessageId(13), now + 60s,
                                          DeliveryInstructions::destination(target), body)
                       .with_garlic_clove(MessageType::Data, primitives::MessageId(14), now + 60s,
                                          DeliveryInstructions::router(target), body)
                       .with_garlic_clove(MessageType::Data, primitives::MessageId(15), now + 60s,
                                          DeliveryInstructions::tunnel(gateway, primitives::TunnelId(99)), body)
                       .build()
                       .value();
  auto payload = h.seal(plaintext);
  ASSERT_TRUE(h.m().on_message(testing::garlic_message(payload)).ok());
  EXPECT_TRUE(logs.contains("ignoring garlic block"));
  EXPECT_TRUE(logs.contains("dropping expired i2np message"));
  EXPECT_TRUE(logs.contains("ignoring destination"));

  // The clove expiring exactly now reached the network database.
  auto store = h.netdb_rx->try_recv();
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store.value().message_id, 11u);
  EXPECT_EQ(store.value().payload, body);

  // Router clove: its own id, type and expiration, short form. Tunnel clove: a TunnelGateway
  // with a fresh id around the standard-form message.
  ASSERT_EQ(h.transport->dials.size(), 2u);
  EXPECT_EQ(h.transport->dials[0], primitives::RouterId::from(target));
  EXPECT_EQ(h.transport->dials[1], primitives::RouterId::from(gateway));
  h.transport->on_send = nullptr;
  h.transport->push(Event{Event::ConnectionEstablished{primitives::RouterId::from(target)}});
  h.transport->push(Event{Event::ConnectionEstablished{primitives::RouterId::from(gateway)}});
  h.sim.run_until_idle();
  ASSERT_EQ(h.transport->sent.size(), 2u);
  auto routed = i2np::Message::parse_short(h.transport->sent[0].second).value();
  EXPECT_EQ(routed.message_id, 14u);
  EXPECT_EQ(routed.message_type, MessageType::Data);
  EXPECT_EQ(routed.expiration, now + 60s);
  EXPECT_EQ(routed.payload, body);
  auto tunneled = i2np::Message::parse_short(h.transport->sent[1].second).value();
  EXPECT_EQ(tunneled.message_type, MessageType::TunnelGateway);
  EXPECT_NE(tunneled.message_id, 15u);
  auto gw = i2np::TunnelGateway::parse(tunneled.payload).value();
  EXPECT_EQ(gw.tunnel_id, primitives::TunnelId(99));
  auto inner = i2np::Message::parse_standard(gw.payload).value();
  EXPECT_EQ(inner.message_id, 15u);
  EXPECT_EQ(inner.payload, body);
  EXPECT_EQ(h.counter(metrics::kDroppedGarlicCount), 2u);  // expired and destination

  // The same message again is a replay: dropped before any clove is routed.
  auto again = h.m().on_message(testing::garlic_message(payload));
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(logs.contains("dropping replayed garlic message"));
  EXPECT_FALSE(h.netdb_rx->try_recv().ok());
  EXPECT_EQ(h.counter(metrics::kDroppedGarlicCount), 3u);
  // Outside the window it is opened again.
  h.sim.run_for(10min);
  EXPECT_TRUE(h.m().on_message(testing::garlic_message(payload)).ok());
  EXPECT_EQ(logs.count("dropping replayed garlic message"), 1u);
}

TEST(TunnelManagerGarlic, OneNestedLevelAndAForwardingRate) {
  GarlicCase h;
  CaptureLogs logs;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch());
  const std::vector<std::uint8_t> body = {9};
  auto wrap = [&](MessageType type, std::vector<std::uint8_t> inner_body) {
    return GarlicMessageBuilder()
        .with_garlic_clove(type, primitives::MessageId(21), now + 60s, DeliveryInstructions::local(), inner_body)
        .build()
        .value();
  };
  auto innermost = h.seal(wrap(MessageType::DeliveryStatus, body));
  auto nested = h.seal(wrap(MessageType::Garlic, innermost));
  ASSERT_TRUE(h.m().on_message(testing::garlic_message(nested)).ok());
  EXPECT_TRUE(h.netdb_rx->try_recv().ok());  // one nested level is opened

  auto third = h.seal(wrap(MessageType::Garlic, h.seal(wrap(MessageType::Garlic, h.seal(wrap(MessageType::DeliveryStatus, body))))));
  ASSERT_TRUE(h.m().on_message(testing::garlic_message(third)).ok());
  EXPECT_TRUE(logs.contains("dropping nested garlic message"));
  EXPECT_FALSE(h.netdb_rx->try_recv().ok());

  // 70 router cloves in one second: 64 leave, 6 are dropped and counted.
  auto builder = GarlicMessageBuilder();
  std::vector<std::array<std::uint8_t, 32>> targets;
  for (std::uint8_t i = 0; i < 70; ++i) targets.push_back(filled(static_cast<std::uint8_t>(100 + i)));
  for (std::uint8_t i = 0; i < 70; ++i) {
    builder = std::move(builder).with_garlic_clove(MessageType::Data, primitives::MessageId(100 + i), now + 60s,
                                                    DeliveryInstructions::router(targets[i]), body);
  }
  const auto before = h.counter(metrics::kDroppedGarlicCount);
  ASSERT_TRUE(h.m().on_message(testing::garlic_message(h.seal(std::move(builder).build().value()))).ok());
  EXPECT_EQ(h.transport->dials.size(), 64u);
  EXPECT_EQ(h.counter(metrics::kDroppedGarlicCount) - before, 6u);
}

// Bad input, one table: each its error, log line and counter; nothing stops.
TEST(TunnelManagerGarlic, BadInputTable) {
  GarlicCase h;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch());
  auto good = h.seal(GarlicMessageBuilder()
                         .with_garlic_clove(MessageType::DeliveryStatus, primitives::MessageId(5), now + 60s,
                                            DeliveryInstructions::local(), std::vector<std::uint8_t>{1})
                         .build()
                         .value());
  auto flipped = good;
  flipped.back() ^= 1;
  auto low_order = good;
  std::fill(low_order.begin() + 4, low_order.begin() + 36, 0);
  // A block type the parser does not know.
  auto unknown_block = h.seal({200, 0, 1, 0});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* log;  // nullptr: none of ours
    bool chacha;      // Chacha20Poly1305 rather than InvalidMessage
  };
  const std::vector<Case> cases = {
      {"35 bytes", std::vector<std::uint8_t>(35, 7), "garlic message is too short", false},
      {"36 bytes, no tag", std::vector<std::uint8_t>(36, 7), nullptr, true},
      {"a flipped bit", flipped, nullptr, true},
      {"a low-order key", low_order, nullptr, true},
  };
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogs logs;
    auto result = h.m().on_message(testing::garlic_message(c.payload));
    ASSERT_FALSE(result.ok());
    if (c.chacha) {
      EXPECT_TRUE(std::holds_alternative<Error::Chacha20Poly1305>(result.error().value()));
    } else {
      EXPECT_EQ(result.error(), Error(error::TunnelError(error::detail::TunnelErrorCases::InvalidMessage{})));
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    EXPECT_EQ(h.counter(metrics::kDroppedGarlicCount), ++dropped);
  }
  // A block type this router does not know is skipped: nothing is routed, nothing stops.
  EXPECT_TRUE(h.m().on_message(testing::garlic_message(unknown_block)).ok());
  EXPECT_FALSE(h.netdb_rx->try_recv().ok());
  // The good one still opens afterwards: the failures recorded nothing in the replay filter.
  EXPECT_TRUE(h.m().on_message(testing::garlic_message(good)).ok());
  EXPECT_TRUE(h.netdb_rx->try_recv().ok());
}

// A valid ShortTunnelBuild for our hop (hash filled(1)) with fresh keys, a fresh tunnel id and a
// next hop of its own, all numbered by `n`.
i2np::Message numbered_build_request(const NoiseContext& hop, std::uint32_t n) {
  auto next = filled(0xa0);
  primitives::wire::store_be32(next.data(), n);
  const auto minutes = static_cast<std::uint32_t>(R::time_since_epoch() / 1min);
  const auto clear = i2np::tunnel::build::ShortTunnelBuildRecord::serialize_fields(
      ids::TunnelId(100'000 + n), ids::TunnelId(2000), next, i2np::HopRole::Participant, minutes, 600, 4242);
  auto ephemeral = filled(0x30);
  primitives::wire::store_be32(ephemeral.data(), n);
  const auto sealed = transit::testing::seal_short_record(hop, filled(1), ephemeral, clear);
  i2np::Message m;
  m.message_type = MessageType::ShortTunnelBuild;
  m.message_id = n;
  m.expiration = R::time_since_epoch() + 60s;
  m.payload.assign(1 + 4 * kShortSlotLen, 0x11);
  m.payload[0] = 4;
  std::copy(sealed.slot.begin(), sealed.slot.end(), m.payload.begin() + 1 + kShortSlotLen);
  return m;
}

// Build requests are charged to the router whose session handed them over, also when they came
// inside a garlic message it sent: one router sending 1,088 of them with max_tunnels at 1,000 gets
// its share of the transit tunnels, and another router's request is accepted at once.
TEST(TunnelManagerTransit, BuildRequestsAreChargedToTheRouterThatHandedThemOver) {
  GarlicCase h({}, config::TransitConfig{1000});
  const auto share = 1000 / transit::kHopShareDivisor;
  auto accepted = [&] { return h.counter(metrics::kTransitTunnelsAcceptedCount); };
  auto rejected = [&] { return h.counter(metrics::kTransitTunnelsRejectedCount); };
  std::uint32_t n = 0;
  auto from_session = [&](const primitives::RouterId& router, std::size_t count) {
    // In batches the transit channel holds.
    while (count > 0) {
      subsystem::ReceivedMessages batch;
      for (; count > 0 && batch.size() < 400; --count) {
        batch.emplace_back(router, numbered_build_request(h.context.noise(), ++n));
      }
      h.transport->push(Event{Event::I2np{std::move(batch)}});
      h.sim.run_for(1ms);
    }
  };
  from_session(router_of(0x70), 1088);
  EXPECT_EQ(accepted(), share);
  EXPECT_EQ(rejected(), 1088 - share);
  from_session(router_of(0x71), 1);
  EXPECT_EQ(accepted(), share + 1);

  // Inside garlic messages from one router: the same share.
  const auto before = accepted();
  for (int garlic = 0; garlic < 2; ++garlic) {
    GarlicMessageBuilder builder;
    builder = std::move(builder).with_date_time(1);
    std::vector<i2np::Message> requests;  // the builder refers to the cloves' bodies
    for (int i = 0; i < 60; ++i) requests.push_back(numbered_build_request(h.context.noise(), ++n));
    for (const auto& request : requests) {
      builder = std::move(builder).with_garlic_clove(
          MessageType::ShortTunnelBuild, primitives::MessageId(request.message_id),
          std::chrono::duration_cast<std::chrono::seconds>(request.expiration), DeliveryInstructions::local(),
          request.payload);
    }
    subsystem::ReceivedMessages batch;
    batch.emplace_back(router_of(0x72), testing::garlic_message(h.seal(std::move(builder).build().value())));
    h.transport->push(Event{Event::I2np{std::move(batch)}});
    h.sim.run_for(1ms);
  }
  EXPECT_EQ(accepted() - before, share);
  from_session(router_of(0x73), 1);
  EXPECT_EQ(accepted() - before, share + 1);
}

}  // namespace
}  // namespace korvalen_core::tunnel
