// One tunnel test of a pool, against one X25519 operation timed in the same run:
//   - BM_TunnelTestMessage: a listener registered on the pool context, the test message built
//     (Data, garlic clove, Noise_N seal to the router's own key), wrapped for the inbound gateway
//     by a two-hop outbound tunnel, its tunnel data message layered and handed to the routing
//     table, received on the tunnel manager's side, and the listener removed (goal: at most 3
//     times one X25519).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/tunnel/hop/outbound_tunnel.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-core/tunnel/pool/context.hpp"
#include "korvalen-core/tunnel/pool/task/test_message.hpp"
#include "korvalen-core/tunnel/routing_table.hpp"

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

std::uint64_t counter_random() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed);
}

void counter_fill(std::span<std::uint8_t> out) {
  for (auto& b : out) b = static_cast<std::uint8_t>(counter_random() >> 56);
}

// A runtime just large enough for the outbound gateway: randomness and the wall clock.
struct BenchRuntime {
  static void fill_random(std::span<std::uint8_t> out) { counter_fill(out); }
  static korvalen_base::task::Duration time_since_epoch() { return 1'700'000'000s; }
};

void x25519_once(bool& ok) {
  static const auto secret = crypto::StaticPrivateKey(filled(0x21));
  static const auto peer = crypto::EphemeralPrivateKey(filled(0x22)).public_key();
  auto shared = secret.diffie_hellman(peer);
  ok &= shared.ok();
  benchmark::DoNotOptimize(shared);
}

tunnel::hop::OutboundTunnel<BenchRuntime> two_hop_tunnel() {
  std::vector<tunnel::hop::TunnelHop> hops;
  for (std::uint8_t i = 0; i < 2; ++i) {
    tunnel::TunnelKeys keys;
    counter_fill(keys.iv_key.span());
    counter_fill(keys.layer_key.span());
    hops.emplace_back(tunnel::hop::ShortOutboundSession{{}, {}, {}, std::move(keys)},
                      primitives::RouterId::from(filled(static_cast<std::uint8_t>(0x50 + i))),
                      ids::TunnelId(0x100u + i));
  }
  return tunnel::hop::OutboundTunnel<BenchRuntime>("exploratory", ids::TunnelId(7), std::move(hops));
}

void BM_TunnelTestMessage(benchmark::State& state) {
  const auto noise = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(0x33)), filled(0x44));
  auto [manager_tx, manager_rx] = korvalen_base::task::channel<tunnel::TunnelManagerMessage>(4);
  auto [transit_tx, transit_rx] = korvalen_base::task::channel<i2np::Message>(4);
  tunnel::TunnelRoutingTable table(primitives::RouterId::from(filled(0x44)), manager_tx, transit_tx);
  auto parts = tunnel::pool::TunnelPoolContext::create(tunnel::pool::TunnelPoolConfig{"exploratory"},
                                                        &BenchRuntime::time_since_epoch);
  const auto tunnel = two_hop_tunnel();
  const auto gateway = primitives::RouterId::from(filled(0x60));
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto registration = parts.context.insert_listener(&counter_random);
        std::array<std::uint8_t, 32> secret{};
        counter_fill(secret);
        const auto message = tunnel::pool::task::build_tunnel_test_message(
            noise, {registration.message_id, BenchRuntime::time_since_epoch(), secret});
        auto messages = tunnel.send_to_tunnel(gateway, ids::TunnelId(9), message);
        ok &= messages.ok();
        auto first = messages.value().next();
        ok &= first.has_value();
        ok &= table.send_message(messages.value().first_hop(), std::move(*first)).ok();
        auto sent = manager_rx.try_recv();
        ok &= sent.ok();
        benchmark::DoNotOptimize(sent);
        parts.context.remove_listener(registration.message_id);
      },
      [&] { x25519_once(ok); }, 8);
  if (!ok) state.SkipWithError("tunnel test message failed");
  state.counters["ratio"] = 1.0 / state.counters["speed_vs_raw"];
  state.counters["goal_max"] = 3.0;
  state.SetLabel("tunnel test message built and sent vs X25519");
}
BENCHMARK(BM_TunnelTestMessage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
