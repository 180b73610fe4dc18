/*
 * Runs a tunnel as a task in a simulation and sends it messages through the routing table it
 * registered with. Each case builds its own `World`, calls `create` for the tunnel, its id and the
 * reply receiver, spawns the tunnel and steps simulated time. The checks read three outcomes: what
 * the receiver holds, what was logged, and whether the id still routes. Time moves only through
 * `run_for`, so a task acts on a message or a dropped receiver only at the next such call.
 */
#include "korvalen-core/tunnel/pool/zero_hop/zero_hop_inbound_tunnel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::tunnel::pool::zero_hop {
namespace {

using namespace std::chrono_literals;
using i2np::MessageType;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Tunnel = ZeroHopInboundTunnel<SimRuntime>;

primitives::RouterId router_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> hash{};
  hash.fill(byte);
  return primitives::RouterId::from(hash);
}

i2np::Message message(MessageType type, std::uint32_t id, std::vector<std::uint8_t> payload) {
  i2np::Message m;
  m.message_type = type;
  m.message_id = id;
  m.expiration = std::chrono::seconds(1'700'000'000);
  m.payload = std::move(payload);
  return m;
}

std::vector<std::uint8_t> gateway_body(ids::TunnelId tunnel, std::vector<std::uint8_t> wrapped) {
  return i2np::TunnelGateway{tunnel, wrapped}.serialize().value();
}

// Both channel pairs keep their receivers for the life of the world. The gateway and tunnel data
// messages sent here are routed by tunnel id and reach neither channel.
struct World {
  Simulation sim{3};
  std::pair<ManagerSender, ManagerReceiver> manager = korvalen_base::task::channel<TunnelManagerMessage>(4);
  std::pair<MessageSender, MessageReceiver> transit = korvalen_base::task::channel<i2np::Message>(4);
  TunnelRoutingTable table{router_of(1), manager.first, transit.first};

  bool registered(ids::TunnelId id) {
    // A message for a removed id finds no route; one for a live id would end the tunnel, so
    // this is only asked once the tunnel has ended or is meant to.
    auto probe = message(MessageType::TunnelGateway, 1, gateway_body(id, {1, 2, 3}));
    return table.route_local(std::move(probe)).ok();
  }
};

// The expected reply. Its id 77 differs from the id 9 of the messages that carry it, so a tunnel
// that handed over the outer message would fail the id check.
const i2np::Message kReply = message(MessageType::VariableTunnelBuildReply, 77, std::vector<std::uint8_t>(40, 0x5a));

TEST(ZeroHopTunnel, TakesOneMessageAndAlwaysLeavesTheRoutingTable) {
  struct Case {
    std::string name;
    std::function<i2np::Message(ids::TunnelId)> sent;
    bool listener_waits;
    std::optional<std::string> warning;
  };
  const auto standard_reply = i2np::Message::serialize_standard(kReply).value();
  // A tunnel-data-sized message that is a gateway body all the same.
  auto padded = kReply;
  // Sized so that the gateway body is 1028 bytes in all: 6 bytes of gateway header, the standard
  // header, and the rest as payload. A shorter body sent as TunnelData would be refused by the
  // routing table before it reached the tunnel.
  padded.payload.resize(1028 - 6 - i2np::kStandardHeaderLen, 0x5a);
  const auto padded_reply = i2np::Message::serialize_standard(padded).value();
  const std::vector<Case> cases{
      {"a gateway reply", [&](ids::TunnelId id) { return message(MessageType::TunnelGateway, 9, gateway_body(id, standard_reply)); },
       true, std::nullopt},
      {"tunnel data carrying a gateway body",
       [&](ids::TunnelId id) { return message(MessageType::TunnelData, 9, gateway_body(id, padded_reply)); }, true,
       std::nullopt},
      {"tunnel data", [](ids::TunnelId id) {
         std::vector<std::uint8_t> data(1028, 0xab);
         auto v = id.value();
         // The id goes in big-endian, as the routing table reads it. The next two bytes stay
         // 0xabab, so read as a gateway length they claim 43947 bytes where only 1022 follow, and
         // the parse fails.
         data[0] = v >> 24, data[1] = v >> 16, data[2] = v >> 8, data[3] = v;
         return message(MessageType::TunnelData, 9, data);
       },
       true, "invalid message, expected `TunnelGateway`"},
      {"junk inside the gateway body",
       [](ids::TunnelId id) { return message(MessageType::TunnelGateway, 9, gateway_body(id, {1, 2, 3, 4, 5})); }, true,
       "invalid message, expected standard i2np message"},
      {"a reply after the listener ended",
       [&](ids::TunnelId id) { return message(MessageType::TunnelGateway, 9, gateway_body(id, standard_reply)); },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    CaptureLogs logs;
    // The tunnel gets a copy of the table, but copies share one set of maps, so a removal by the
    // tunnel shows in `world.table`.
    auto [tunnel, id, reply_rx] = Tunnel::create(world.table);
    std::optional<Tunnel::ReplyReceiver> listener(std::move(reply_rx));
    world.sim.spawn(std::move(tunnel));
    // Lets the tunnel run once and start waiting before the message arrives.
    world.sim.run_for(1s);
    ASSERT_TRUE(world.table.route_local(c.sent(id)).ok());
    // Dropped after the message is queued and before the tunnel runs again. The tunnel looks at
    // its channel before it looks for a lost listener, so it still unwraps the reply and finds
    // nobody to take it.
    if (!c.listener_waits) listener.reset();
    world.sim.run_for(1s);

    EXPECT_FALSE(world.registered(id));
    if (c.warning) {
      EXPECT_EQ(logs.count(*c.warning), 1u);
    } else {
      EXPECT_EQ(logs.count("invalid message, expected `TunnelGateway`") +
                    logs.count("invalid message, expected standard i2np message"),
                0u);
    }
    if (!listener) continue;
    auto reply = listener->try_recv();
    // Holds with and without a reply, since the sending half is either used up or dropped when the
    // tunnel ends.
    EXPECT_TRUE(listener->is_terminated());
    if (c.warning) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->message_type, kReply.message_type);
    EXPECT_EQ(reply->message_id, kReply.message_id);
    // Of the cases that get this far, the first carries the 40-byte payload and the other the
    // padded one.
    EXPECT_EQ(reply->payload.size(), c.name == "a gateway reply" ? kReply.payload.size() : padded.payload.size());
  }
}

TEST(ZeroHopTunnel, LivesWhileItsListenerWaitsAtMostTheListenersTwoWaits) {
  {
    World world;
    CaptureLogs logs;
    auto [tunnel, id, reply_rx] = Tunnel::create(world.table);
    world.sim.run_for(5s);  // maintenance spawns it only after the build request is made
    world.sim.spawn(std::move(tunnel));
    // The lifetime counts from `create`, not from the spawn: 5 s + 122.999 s is 127.999 s, one
    // millisecond short of the 128 s limit.
    world.sim.run_for(122999ms);  // a slow dial, then most of the reply wait
    EXPECT_FALSE(reply_rx.is_terminated());
    EXPECT_FALSE(logs.contains("zero-hop tunnel expired before reply"));
    world.sim.run_for(1ms);
    EXPECT_TRUE(reply_rx.is_terminated());
    EXPECT_TRUE(logs.contains("zero-hop tunnel expired before reply"));
    EXPECT_FALSE(world.registered(id));
  }
  {
    World world;
    auto [tunnel, id, reply_rx] = Tunnel::create(world.table);
    world.sim.spawn(std::move(tunnel));
    world.sim.run_for(3s);
    {
      // Moving the receiver into this scope destroys it at the closing brace, which is how a
      // listener gives up. The tunnel must then end within a millisecond instead of waiting for
      // its timer.
      auto listener_gone = std::move(reply_rx);
    }
    world.sim.run_for(1ms);
    EXPECT_FALSE(world.registered(id));
  }
}

TEST(ZeroHopTunnel, EndsWhenItsChannelCloses) {
  World world;
  CaptureLogs logs;
  auto [tunnel, id, reply_rx] = Tunnel::create(world.table);
  world.sim.spawn(std::move(tunnel));
  world.sim.run_for(1s);
  // Removing the entry drops the channel's sender, so the tunnel's next read finds the channel
  // closed. The tunnel removes its id again as it ends, which does nothing for an id already gone.
  world.table.remove_tunnel(id);
  world.sim.run_for(1ms);
  EXPECT_TRUE(reply_rx.is_terminated());
  EXPECT_TRUE(logs.contains("channel closed while waiting for build response"));
  EXPECT_FALSE(logs.contains("zero-hop tunnel expired before reply"));
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::zero_hop
