// Building the DatabaseStore of a lease set and sealing it for a floodfill (store body, garlic
// payload, ephemeral key, Noise_N key, ChaCha20-Poly1305, I2NP header), against one X25519
// agreement with a fresh ephemeral secret imported from its bytes, in the same run.
// ratio = our rate / X25519 rate, at least 0.60.

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/destination/publisher/floodfill_messages.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::destination::publisher;

std::array<std::uint8_t, 32> draw(std::mt19937_64& rng) {
  std::array<std::uint8_t, 32> out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_LeaseSetStoreSealed(benchmark::State& state) {
  std::mt19937_64 rng(11);
  const crypto::StaticPrivateKey own(draw(rng));
  const auto destination_hash = draw(rng);
  const tunnel::NoiseContext noise(own, destination_hash);
  const crypto::StaticPrivateKey floodfill_secret(draw(rng));
  const auto floodfill = floodfill_secret.public_key();
  const primitives::Lease reply{primitives::RouterId::from(draw(rng)), primitives::TunnelId(7),
                                std::chrono::seconds(1'700'000'600)};
  // A lease set of three leases is about 500 bytes.
  std::vector<std::uint8_t> lease_set(500);
  for (auto& b : lease_set) b = static_cast<std::uint8_t>(rng());
  const auto now = std::chrono::seconds(1'700'000'000);

  auto raw_secret = draw(rng);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, floodfill.data(), 32);
  std::uint32_t counter = 0;
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        ++counter;
        GarlicRandomness randomness{counter, counter * 3, draw(rng)};
        const auto store = lease_set_store(destination_hash, lease_set, counter | 1, reply);
        auto sealed = seal_for_floodfill(noise, floodfill, i2np::MessageType::DatabaseStore, store, now, randomness);
        ok &= sealed.ok();
        benchmark::DoNotOptimize(sealed);
      },
      [&] {
        ++raw_secret[0];
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw_secret.data(), 32);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        std::array<std::uint8_t, 32> shared;
        std::size_t len = shared.size();
        ok &= EVP_PKEY_derive(ctx, shared.data(), &len) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        benchmark::DoNotOptimize(shared);
      },
      8);
  EVP_PKEY_free(peer);
  if (!ok) state.SkipWithError("sealing failed");
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.60;
  state.SetLabel("sealed lease-set store vs X25519");
}
BENCHMARK(BM_LeaseSetStoreSealed);

}  // namespace

BENCHMARK_MAIN();
