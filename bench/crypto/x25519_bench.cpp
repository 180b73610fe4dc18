/*
 * Times an X25519 agreement against OpenSSL's derive, and Elligator2 key generation and decoding
 * by themselves. The agreement runs in alternating batches of 8 calls with fixed keys on both
 * sides. The Elligator2 benchmarks have no raw counterpart, so they use the plain benchmark loop
 * and report absolute times.
 */
#include <openssl/evp.h>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace {

using namespace korvalen_core::crypto;

void BM_X25519SharedSecret(benchmark::State& state) {
  const auto secret = StaticPrivateKey::random();
  const auto peer = EphemeralPrivateKey::random().public_key();
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto shared = secret.diffie_hellman(peer);
        ok &= shared.ok();
        benchmark::DoNotOptimize(shared);
      },
      [&] {
        // Both keys are imported from their bytes inside the timed part, so the raw side measures
        // an entire agreement and not just the derive step.
        EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), 32);
        EVP_PKEY* peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::uint8_t out[32];
        // In and out: EVP_PKEY_derive reads it as the room in out and writes back the secret's
        // length.
        std::size_t len = sizeof out;
        // The steps must run in this order. && stops at the first failure, and the frees below
        // still run.
        ok &= EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer_key) == 1 &&
              EVP_PKEY_derive(ctx, out, &len) == 1;
        benchmark::DoNotOptimize(out);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer_key);
        EVP_PKEY_free(key);
      },
      8);
  if (!ok) state.SkipWithError("derive failed");
}

void BM_Elligator2KeyGeneration(benchmark::State& state) {
  // Changes the argument on each call and wraps from 255 back to 0.
  std::uint8_t tweak = 0;
  for (auto _ : state) {
    auto pair = elligator2::generate_key_pair(tweak++);
    benchmark::DoNotOptimize(pair.representative);
  }
  state.SetLabel("time per key, retries included");
}

void BM_Elligator2Decode(benchmark::State& state) {
  // Generated once, outside the loop, so only decoding is timed, on the same representative each
  // time.
  const auto pair = elligator2::generate_key_pair(0);
  for (auto _ : state) {
    auto key = elligator2::decode(pair.representative);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_X25519SharedSecret);
BENCHMARK(BM_Elligator2KeyGeneration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Elligator2Decode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
