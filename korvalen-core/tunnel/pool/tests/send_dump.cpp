// Prints what router A's send loop put on the wire through its outbound tunnel A -> B -> C, for
// tunnel_model.py: the hop keys, then per send its delivery, the message and the TunnelData
// payloads that reached B.
//   hop IV_KEY LAYER_KEY
//   send router HASH MESSAGE | send tunnel HASH TUNNEL_ID MESSAGE
//   data PAYLOAD
#include <iostream>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"
#include "korvalen-core/tunnel/pool/tests/sim_send.hpp"
#include "korvalen-core/tunnel/testing/sim_pool_tunnels.hpp"

using namespace korvalen_core;
using namespace korvalen_core::tunnel::pool;
using namespace korvalen_core::tunnel::pool::testing;
using crypto::testing::to_hex;

int main() {
  SimRouters net(3);
  auto t = make_two_hop_tunnel(net);
  if (!t.tunnel) return 1;
  for (const auto& keys : t.keys) std::cout << "hop " << to_hex(keys.iv_key.span()) << " " << to_hex(keys.layer_key.span()) << "\n";

  const auto to_router = standard_message(3000, 41);
  const auto to_tunnel = standard_message(1500, 42);
  const auto c_hash = net.router_hash(kC);
  for (bool tunnel_delivery : {false, true}) {
    TunnelPoolMessage element =
        tunnel_delivery
            ? TunnelPoolMessage{TunnelPoolMessage::TunnelDelivery{net.router_id(kC), ids::TunnelId(0x55), to_tunnel, {}}}
            : TunnelPoolMessage{TunnelPoolMessage::RouterDelivery{net.router_id(kC), to_router, {}}};
    const auto sent = send_from_a(net, t, std::move(element));
    net.sim.run_for(std::chrono::seconds(10));
    if (tunnel_delivery) {
      std::cout << "send tunnel " << to_hex(c_hash) << " " << 0x55 << " " << to_hex(to_tunnel) << "\n";
    } else {
      std::cout << "send router " << to_hex(c_hash) << " " << to_hex(to_router) << "\n";
    }
    const auto at_b = received_at_b(net, t);
    if (at_b.size() != sent.fragments) return 2;
    for (const auto& m : at_b) std::cout << "data " << to_hex(m.payload) << "\n";
  }
  return 0;
}
