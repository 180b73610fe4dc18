/*
 * Times a chain of SipHash values over 8-byte inputs, ours against OpenSSL's EVP_MAC. Each result
 * is the next call's input, so the calls depend on one another and none can be skipped or moved
 * out of the loop. Both chains start from the same IV and key.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/siphash.hpp"

namespace {

const std::array<std::uint8_t, 16> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One frame's length mask: the IV is replaced by SipHash(IV) and its first two bytes mask the length.
void BM_SipHashLengthMask(benchmark::State& state) {
  const korvalen_core::crypto::SipHash sip(kKey);
  // In little-endian order this is the bytes 0 to 7, the same start as raw_iv.
  std::uint64_t iv = 0x0706050403020100ULL;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's SipHash yields 16 bytes by default. params keeps a pointer to size, so size must
  // outlive the init calls.
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::uint8_t raw_iv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  korvalen_bench::run_against_raw(
      state,
      [&] {
        iv = sip.hash_u64(iv);
        const std::uint16_t mask = static_cast<std::uint16_t>(iv);
        benchmark::DoNotOptimize(mask);
      },
      [&] {
        std::size_t out_len = 0;
        EVP_MAC_init(ctx, kKey.data(), kKey.size(), params);
        EVP_MAC_update(ctx, raw_iv, sizeof raw_iv);
        EVP_MAC_final(ctx, raw_iv, &out_len, sizeof raw_iv);
        // Little-endian, to match the low 16 bits taken above: bytes 0x34, 0x12 give 0x1234.
        const std::uint16_t mask = static_cast<std::uint16_t>(raw_iv[0] | (raw_iv[1] << 8));
        benchmark::DoNotOptimize(mask);
      },
      256);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

BENCHMARK(BM_SipHashLengthMask);

}  // namespace

BENCHMARK_MAIN();
