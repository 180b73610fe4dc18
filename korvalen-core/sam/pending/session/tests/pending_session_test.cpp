// A pending SAM session on the simulated runtime, with the network database and the pool played
// by the test: which sequences of pool events complete it and with which leases, the waits for
// the network database, and a pool that ends first.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/pending/session/pending_session.hpp"
#include "korvalen-core/sam/testing/bridge_harness.hpp"
#include "korvalen-core/sam/testing/sim_socket.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_core::primitives::Str;
using korvalen_core::primitives::TunnelId;
using korvalen_core::sam::parser::SamCommand;
using korvalen_core::sam::pending::session::PendingSamSession;
using korvalen_core::sam::pending::session::PendingSessionFailed;
using korvalen_core::sam::pending::session::SamSessionContext;
using korvalen_core::tunnel::pool::TunnelPoolEvent;
using namespace korvalen_core::sam::testing;
using korvalen_runtime::sim::Simulation;

// Plays everything around one pending session on a simulated host. The constructor makes a
// loopback connection and the channels for the pool, its handle and the commands, then spawns the
// session inside Pump, which stores its output. A test answers the pool request with give_pool,
// feeds events through pool or acts on the network database in neighbours, and advances virtual
// time with sim.run_for so the session can work through them. It then reads output or context().
struct Rig {
  Simulation sim{5};
  // Declaration order matters here: host refers to sim, and neighbours is built from host.
  korvalen_runtime::sim::Host& host = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  Neighbours neighbours{host};
  std::optional<R::TcpStream> client;
  std::optional<TestPool> pool;
  std::optional<korvalen_base::task::OneshotSender<korvalen_core::tunnel::pool::TunnelPoolHandle>> pool_reply;
  std::optional<korvalen_core::tunnel::pool::TunnelPoolHandle> handle;
  std::optional<PendingSamSession<R>::Output> output;
  std::optional<korvalen_core::sam::channel::SessionCommandSender<R>> commands;

  struct Pump {
    using Output = korvalen_base::task::Unit;
    PendingSamSession<R> pending;
    // Points into the Rig, so the Rig must stay where it is while the session's task runs.
    std::optional<PendingSamSession<R>::Output>* output;
    Poll<Output> poll(Context& cx) {
      auto out = pending.poll(cx);
      if (out.is_pending()) return korvalen_base::task::Pending;
      output->emplace(out.take());
      return Output{};
    }
  };

  explicit Rig(bool netdb_ready = true) {
    // Set before the session is spawned, so its first request already meets the chosen state.
    neighbours.shared->netdb_ready = netdb_ready;
    auto server_side = host.block_on([&]() -> Async<std::optional<R::TcpStream>> {
      auto listener = co_await R::TcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 7001));
      client = co_await R::TcpStream::connect(SocketAddr(IpAddr::loopback_v4(), 7001));
      auto accepted = co_await poll_fn([&](Context& cx) { return listener->poll_accept(cx); });
      co_return std::move(accepted->first);
    }());
    // Parsing a real command is a short way to get a destination with its keys for the session.
    auto parsed = SamCommand::parse("SESSION CREATE STYLE=STREAM ID=p DESTINATION=TRANSIENT", {.fill = &R::fill_random});
    auto [made, ends] = korvalen_core::tunnel::pool::make_tunnel_pool_channels(
        korvalen_core::sam::pending::session::session_pool_config(Str::from("p")));
    // Held back until give_pool; the session cannot get past its wait for the pool before then.
    handle.emplace(std::move(made));
    pool.emplace(TestPool{"p", std::move(ends)});
    auto [reply, reply_rx] = korvalen_base::task::oneshot<korvalen_core::tunnel::pool::TunnelPoolHandle>();
    pool_reply.emplace(std::move(reply));
    auto [tx, rx] = korvalen_core::sam::channel::session_command_channel<R>();
    commands.emplace(std::move(tx));
    // The receiver goes away when the constructor returns. That does not matter here, as a pending
    // session passes the sender on without using it.
    auto [datagram_tx, datagram_rx] = korvalen_core::sam::channel::client_datagram_channel();
    host.spawn(Pump{PendingSamSession<R>(PendingSamSession<R>::Parts{
                        korvalen_core::sam::socket::SamSocket<R>(std::move(**server_side)),
                        std::move(parsed->get<SamCommand::CreateSession>()->destination), Str::from("p"),
                        korvalen_core::sam::parser::SessionKind::Stream, {}, std::move(rx), std::move(datagram_tx),
                        std::move(reply_rx), *neighbours.netdb, nullptr, neighbours.events.handle,
                        neighbours.profiles}),
                    &output});
  }

  // Can be called once per Rig, since it moves the handle away and drops the sender.
  void give_pool() {
    (void)pool_reply->send(std::move(*handle));
    pool_reply.reset();
  }
  // Null both while the session is pending and when it has failed.
  SamSessionContext<R>* context() {
    if (!output) return nullptr;
    return std::get_if<SamSessionContext<R>>(&output->value);
  }
};

std::vector<std::uint8_t> gateway(std::uint32_t id) { return std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(id)); }

// A pending session stores the lease without reading its expiry, so a fixed value will do.
TunnelPoolEvent::InboundTunnelBuilt inbound(std::uint32_t id) {
  return {TunnelId(id), korvalen_core::primitives::Lease{korvalen_core::primitives::RouterId::from(gateway(id)),
                                                          TunnelId(id), std::chrono::seconds(1'900'000'000)}};
}

TEST(PendingSamSession, CompletesAtTheFirstBuiltEventLeavingBothTablesNonEmpty) {
  using Event = TunnelPoolEvent;
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::uint32_t> leases;  // empty: still pending
  };
  // With 1 built, 1 expired and 2 built outbound, the inbound table is empty at the last event, so
  // the session stays pending; a later inbound 5 completes it with the lease of 5 alone. Building
  // the same inbound twice leaves one entry and no outbound tunnel, so it stays pending too.
  const std::vector<Case> cases = {
      {"one each way", {{inbound(1)}, {Event::OutboundTunnelBuilt{TunnelId(2)}}}, {1}},
      {"three inbound first", {{inbound(1)}, {inbound(3)}, {inbound(4)}, {Event::OutboundTunnelBuilt{TunnelId(2)}}},
       {1, 3, 4}},
      {"inbound expired before the outbound",
       {{inbound(1)}, {Event::InboundTunnelExpired{TunnelId(1)}}, {Event::OutboundTunnelBuilt{TunnelId(2)}}},
       {}},
      {"expired again, then a new inbound",
       {{inbound(1)}, {Event::InboundTunnelExpired{TunnelId(1)}}, {Event::OutboundTunnelBuilt{TunnelId(2)}},
        {inbound(5)}},
       {5}},
      {"expiry of an unknown tunnel and other events",
       {{Event::OutboundTunnelExpired{TunnelId(9)}}, {Event::InboundTunnelExpiring{TunnelId(9)}}, {inbound(1)},
        {Event::OutboundTunnelBuilt{TunnelId(2)}}},
       {1}},
      {"the same inbound twice", {{inbound(1)}, {inbound(1)}}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.give_pool();
    // The events are queued before time runs, so the session takes them in this order.
    for (const auto& event : c.events) rig.pool->push(event);
    rig.sim.run_for(1s);
    if (c.leases.empty()) {
      EXPECT_FALSE(rig.output) << c.name;
      continue;
    }
    auto* context = rig.context();
    ASSERT_TRUE(context) << c.name;
    std::vector<std::uint32_t> got;
    // The map iterates by tunnel id, so the expected leases are listed in ascending order.
    for (const auto& [id, lease] : context->inbound_leases) got.push_back(id.value());
    EXPECT_EQ(got, c.leases) << c.name;
    EXPECT_FALSE(context->outbound_tunnels.empty());
    EXPECT_EQ(context->session_id, "p");
  }
}

TEST(PendingSamSession, WaitsForTheNetworkDatabaseWithoutDeadline) {
  Rig rig(false);
  rig.give_pool();
  // Pool and tunnels are in place from the start, so the network database is the one thing still
  // holding the session up.
  rig.pool->build(1, 2, std::chrono::seconds(1'900'000'000));
  rig.sim.run_for(1h);
  EXPECT_FALSE(rig.output);
  // One request in a whole hour: it is held unanswered, and the 5 s retry applies to refused
  // requests.
  EXPECT_EQ(rig.neighbours.shared->ready_requests, 1u);
  // A request dropped unanswered is made again at once.
  rig.neighbours.shared->held_ready.clear();
  // One millisecond is far below the 5 s retry, so a second request by now was made without that
  // delay.
  rig.sim.run_for(1ms);
  EXPECT_EQ(rig.neighbours.shared->ready_requests, 2u);
  (void)rig.neighbours.shared->held_ready.back().send(korvalen_base::task::Unit{});
  rig.sim.run_for(1ms);
  // The tunnels built before the answer were still queued in the pool and complete the session
  // now.
  EXPECT_TRUE(rig.context());
}

TEST(PendingSamSession, PoolThatEndsFailsItNamingTheSessionAndClosesTheClient) {
  Rig rig;
  rig.give_pool();
  // One inbound tunnel leaves the session incomplete, so the end of the events is what finishes
  // it.
  rig.pool->push(inbound(1));
  rig.pool->end();
  rig.sim.run_for(1s);
  ASSERT_TRUE(rig.output);
  auto* failed = std::get_if<PendingSessionFailed>(&rig.output->value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->session_id, "p");
  EXPECT_EQ(failed->error.to_string(), "essential task closed");
  // The failing session drops its socket, so the client reads the end of the stream with no reply
  // before it.
  EXPECT_EQ(rig.host.block_on(read_line(*rig.client), 1s).value_or("<no answer>"), "<closed>");
}

}  // namespace
