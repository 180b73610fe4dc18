#pragma once
// Test helper: router A's two-hop outbound tunnel A -> B -> C among simulated routers, with
// hop keys drawn here (as a build would leave them), B's receiving end registered in B's
// routing table so that what A sends through the tunnel can be read back at B.

#include <optional>
#include <vector>

#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/pool/send_loop.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"

namespace korvalen_core::tunnel::pool::testing {

using SimRouters = tunnel::testing::SimRouters;
using R = SimRouters::R;
using Tunnel = hop::OutboundTunnel<R>;

inline constexpr std::size_t kA = 0, kB = 1, kC = 2;

struct TwoHopTunnel {
  std::optional<Tunnel> tunnel;
  std::vector<TunnelKeys> keys;  // path order: B, C
  std::optional<MessageReceiver> at_b;
  ids::TunnelId b_tunnel;
  ids::TunnelId c_tunnel{0x0c0c0c0c};
};

inline TunnelKeys random_keys() {
  TunnelKeys keys;
  R::fill_random(keys.iv_key.span());
  R::fill_random(keys.layer_key.span());
  return keys;
}

inline TwoHopTunnel make_two_hop_tunnel(SimRouters& net) {
  TwoHopTunnel t;
  net.on(kB, [&](auto&) {
    auto [id, rx] = net.routing_table(kB).insert_tunnel(kTunnelChannelCapacity, &R::random_u64);
    t.b_tunnel = id;
    t.at_b.emplace(std::move(rx));
  });
  net.on(kA, [&](auto&) {
    t.keys = {random_keys(), random_keys()};
    std::vector<hop::TunnelHop> hops;
    hops.emplace_back(hop::ShortOutboundSession{{}, {}, {}, t.keys[0]}, net.router_id(kB), t.b_tunnel);
    hops.emplace_back(hop::ShortOutboundSession{{}, {}, {}, t.keys[1]}, net.router_id(kC), t.c_tunnel);
    t.tunnel.emplace("exploratory", ids::TunnelId(0x0a0a0a0a), std::move(hops));
  });
  return t;
}

// A's routing table and tunnel carry one pool element; the send loop's outcome.
inline SendOutcome send_from_a(SimRouters& net, TwoHopTunnel& t, TunnelPoolMessage message) {
  SendOutcome outcome;
  net.on(kA, [&](auto&) { outcome = send_through_tunnel("exploratory", *t.tunnel, std::move(message), net.routing_table(kA)); });
  return outcome;
}

// The TunnelData payloads that reached B so far, in arrival order.
inline std::vector<i2np::Message> received_at_b(SimRouters& net, TwoHopTunnel& t) {
  std::vector<i2np::Message> out;
  net.on(kB, [&](korvalen_base::task::Context& cx) {
    for (;;) {
      auto next = t.at_b->poll_recv(cx);
      if (next.is_pending()) break;
      auto m = next.take();
      if (!m) break;
      out.push_back(std::move(*m));
    }
  });
  return out;
}

// A standard-header message of `size` payload bytes.
inline std::vector<std::uint8_t> standard_message(std::size_t size, std::uint32_t id) {
  i2np::Message m;
  m.message_type = i2np::MessageType::Data;
  m.message_id = id;
  m.expiration = std::chrono::seconds(2'000'000'000);
  m.payload.resize(size);
  for (std::size_t i = 0; i < size; ++i) m.payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return i2np::Message::serialize_standard(std::move(m)).value();
}

}  // namespace korvalen_core::tunnel::pool::testing
