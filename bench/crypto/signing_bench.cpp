// Strict Ed25519 verification against OpenSSL's plain EVP verification of the same signature,
// and building a checked verifying key against wrapping the raw bytes (router infos arrive by
// the thousand, each with a key to build).
#include <array>
#include <vector>

#include <openssl/evp.h>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"

namespace {

using korvalen_core::crypto::SigningPrivateKey;
using korvalen_core::crypto::SigningPublicKey;

// Members are initialized in declaration order: signature needs key and message, and public_bytes
// needs key, so key and message must stay ahead of them.
struct Fixture {
  SigningPrivateKey key = SigningPrivateKey::random();
  std::vector<std::uint8_t> message = std::vector<std::uint8_t>(1024, 0x5a);
  std::vector<std::uint8_t> signature = key.sign(message);
  std::array<std::uint8_t, 32> public_bytes = [this] {
    std::array<std::uint8_t, 32> out;
    const auto bytes = key.public_key().as_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }();
};

void BM_Ed25519Verify(benchmark::State& state) {
  const Fixture f;
  // The import happens once, outside the timing, so the raw side pays only for its context and the
  // verification.
  EVP_PKEY* raw_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.public_bytes.data(), 32);
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        // public_key() is called inside the timed part, so whatever it costs counts against our
        // side.
        auto result = f.key.public_key().verify(f.message, f.signature);
        ok &= result.ok();
        benchmark::DoNotOptimize(result);
      },
      [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 hashes internally, so no digest is named and the one-shot call is required.
        // Failure can be 0 or negative, hence the comparison with 1, and && skips the verification
        // when the init fails.
        ok &= EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw_key) == 1 &&
              EVP_DigestVerify(ctx, f.signature.data(), f.signature.size(), f.message.data(), f.message.size()) == 1;
        EVP_MD_CTX_free(ctx);
      },
      8);
  EVP_PKEY_free(raw_key);
  if (!ok) state.SkipWithError("verification failed");
}
BENCHMARK(BM_Ed25519Verify);

// Both sides start from the same 32 bytes and include destroying the key they built, so each
// operation covers a key's whole life.
void BM_Ed25519KeyFromBytes(benchmark::State& state) {
  const Fixture f;
  bool ok = true;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto key = SigningPublicKey::from_bytes(f.public_bytes);
        ok &= key.has_value();
        benchmark::DoNotOptimize(key);
      },
      [&] {
        EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.public_bytes.data(), 32);
        // A failed import gives null, which EVP_PKEY_free accepts, so the only effect is that ok
        // turns false and the run is reported as an error afterwards.
        ok &= key != nullptr;
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
      },
      8);
  if (!ok) state.SkipWithError("key construction failed");
}
BENCHMARK(BM_Ed25519KeyFromBytes);

}  // namespace

BENCHMARK_MAIN();
