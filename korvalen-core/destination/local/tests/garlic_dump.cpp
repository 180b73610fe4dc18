// Prints what a local destination handed its pool for three garlic bodies (two to drawn leases,
// one on a routing path), with the wall-clock time of the send, for garlic_check.py.

#include <cstdio>

#include "korvalen-core/destination/local/tests/fixture.hpp"

using namespace korvalen_core;
using namespace korvalen_core::destination;
using namespace korvalen_core::destination::testing;

namespace {

// Writes one line, the name and then two lower-case digits per byte: 0a ff becomes "0aff".
void hex(const char* name, std::span<const std::uint8_t> bytes) {
  std::printf("%s ", name);
  for (auto b : bytes) std::printf("%02x", b);
  std::printf("\n");
}

}  // namespace

int main() {
  korvalen_runtime::sim::Simulation sim(61);
  sim.set_wall_clock_start(std::chrono::seconds(kWallStart));
  Options options;
  // No task polls the destination; the calls below drive it directly.
  options.pumped = false;
  Harness local(sim, options);
  Identity remote;
  std::vector<session::OwnedGarlicClove> cloves;
  // Caches the remote's lease set first, so the sends below have a lease to go to and need not
  // wait for a lookup.
  cloves.push_back(store_clove(remote.id(), remote.lease_set_bytes({lease(0x11, 1111, wall_now() + 600s)})));
  (void)local.destination->on_garlic_message(std::move(cloves));
  // Moves the clock off the whole second, so the printed milliseconds have a fraction to check.
  sim.run_for(1234567us);

  std::vector<std::uint8_t> body(4);
  for (std::uint8_t i = 0; i < 200; ++i) body.push_back(static_cast<std::uint8_t>(i * 7));
  // The first four bytes are the big-endian payload length; 200 fits in the last.
  body[3] = 200;
  std::printf("now_ms %llu\n", static_cast<unsigned long long>(i2np::to_millis(wall_now())));
  hex("body", body);
  (void)local.destination->send_encrypted_message(MessageTarget::destination(remote.id()), body);
  (void)local.destination->send_encrypted_message(MessageTarget::destination(remote.id()), body);
  (void)local.destination->send_encrypted_message(
      MessageTarget::routing_path({remote.id(), primitives::TunnelId(1111), primitives::TunnelId(4242)}), body);
  for (const auto& sent : local.pool.take_sent()) {
    // Throws if the destination sent its pool anything but a tunnel delivery.
    const auto& delivery = std::get<tunnel::pool::TunnelPoolMessage::TunnelDelivery>(sent.value);
    // Prints 0 where the delivery names no outbound tunnel.
    std::printf("delivery %u %u\n", delivery.tunnel_id.value(),
                delivery.outbound_tunnel ? delivery.outbound_tunnel->value() : 0u);
    hex("gateway", delivery.router_id.to_vec());
    hex("message", delivery.message);
  }
  return 0;
}
