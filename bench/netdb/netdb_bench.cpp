// Network-database costs measured against a baseline in the same run:
//   - RoutingTable::closest on a table filled from 5,000 routers, against one routing-key
//     SHA-256 (speed_vs_raw = hash time / closest time; at least 0.33 means at most 3 hashes);
//   - building a sealed lease-set lookup, against its two X25519 operations alone (speed_vs_raw
//     at least 0.70).

#include <random>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/netdb/lookup.hpp"
#include "korvalen-core/netdb/routing_table.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::netdb;

KeyBytes draw(std::mt19937_64& rng) {
  KeyBytes key;
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

void BM_RoutingTableClosest(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(5);
  RoutingTable table(primitives::RouterId::from(draw(rng)));
  for (int i = 0; i < 5000; ++i) table.add_router(primitives::RouterId::from(draw(rng)));
  std::vector<DhtKey> targets;
  for (int i = 0; i < 256; ++i) targets.push_back(DhtKey{draw(rng)});
  const auto key = draw(rng);
  std::size_t next = 0, produced = 0;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto closest = table.closest(targets[next++ % targets.size()], n);
        produced += closest.size();
        benchmark::DoNotOptimize(closest);
      },
      [&] {
        auto routing = routing_key_at(key, 1700000000);
        benchmark::DoNotOptimize(routing);
      });
  state.counters["routers_in_table"] = static_cast<double>(table.num_routers());
  if (produced == 0) state.SkipWithError("no routers produced");
}

void BM_LeaseSetLookupBuild(benchmark::State& state) {
  std::mt19937_64 rng(9);
  const crypto::StaticPrivateKey own(draw(rng));
  const tunnel::NoiseContext noise(own, draw(rng));
  const crypto::StaticPrivateKey floodfill_secret(draw(rng));
  const auto floodfill = floodfill_secret.public_key();
  const primitives::Lease lease{primitives::RouterId::from(draw(rng)), primitives::TunnelId(7),
                                std::chrono::seconds(1700000600)};
  const auto key = draw(rng);
  const auto now = std::chrono::seconds(1700000000);
  LookupRandomness randomness{1, 2, draw(rng)};
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        randomness.ephemeral[0]++;
        auto message = seal_lease_set_lookup(noise, key, lease, floodfill, now, randomness);
        ok &= message.ok();
        benchmark::DoNotOptimize(message);
      },
      [&] {
        randomness.ephemeral[0]++;
        const crypto::EphemeralPrivateKey ephemeral(randomness.ephemeral);
        auto ephemeral_public = ephemeral.public_key();
        auto shared = ephemeral.diffie_hellman(floodfill);
        ok &= shared.ok();
        benchmark::DoNotOptimize(ephemeral_public);
        benchmark::DoNotOptimize(shared);
      },
      8);
  if (!ok) state.SkipWithError("build failed");
}

BENCHMARK(BM_RoutingTableClosest)->Arg(3)->Arg(10);
BENCHMARK(BM_LeaseSetLookupBuild);

}  // namespace

BENCHMARK_MAIN();
