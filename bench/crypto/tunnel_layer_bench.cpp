/*
 * Times one tunnel layer over 1008 bytes: the IV is encrypted with AES-256-ECB, the data with
 * AES-256-CBC under that new IV, and then the IV once more. RawLayer does this with two OpenSSL
 * contexts and is the baseline for both the in-place function and the one that returns new
 * vectors. The in-place buffers and IVs carry over from call to call, which lets that benchmark
 * compare the results at the end.
 */
#include <openssl/evp.h>

#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"

namespace {

const std::array<std::uint8_t, 32> kIvKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};
const std::array<std::uint8_t, 32> kLayerKey = {1, 2, 3, 4, 5, 6, 7, 8, 9};

struct RawLayer {
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
  RawLayer() {
    EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, nullptr, nullptr);
    // The data is whole blocks (1008 = 63 × 16), so padding is off and no Final call is needed.
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    EVP_EncryptInit_ex(cbc, EVP_aes_256_cbc(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(cbc, 0);
  }
  ~RawLayer() {
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(cbc);
  }
  // Overwrites both iv and data. len must be a multiple of 16, or the last partial block would
  // stay in the context and not be written.
  void run(std::uint8_t* iv, std::uint8_t* data, int len) {
    int outl = 0;
    EVP_EncryptInit_ex(ecb, nullptr, nullptr, kIvKey.data(), nullptr);
    EVP_EncryptUpdate(ecb, iv, &outl, iv, 16);
    // The CBC context copies the IV at this point, so this must follow the first ECB pass and is
    // unaffected by the second.
    EVP_EncryptInit_ex(cbc, nullptr, nullptr, kLayerKey.data(), iv);
    EVP_EncryptUpdate(cbc, data, &outl, data, len);
    EVP_EncryptUpdate(ecb, iv, &outl, iv, 16);
  }
};

void BM_TunnelLayerInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> ours_data(1008, 0x11), raw_data(1008, 0x11);
  std::array<std::uint8_t, 16> ours_iv{}, raw_iv{};
  RawLayer raw;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        korvalen_core::crypto::aes::encrypt_tunnel_layer_in_place(kIvKey, kLayerKey, ours_iv, ours_data);
        benchmark::DoNotOptimize(ours_data.data());
      },
      [&] {
        raw.run(raw_iv.data(), raw_data.data(), 1008);
        benchmark::DoNotOptimize(raw_data.data());
      });
  // Both sides start from equal data and zero IVs and run the same number of calls, so the final
  // buffers must match. A wrong result in an earlier call would carry through to here.
  if (ours_data != raw_data) state.SkipWithError("outputs differ");
}

// The returned new_iv is not stored back, whereas the raw side keeps chaining its own IV and data,
// so the outputs are not comparable and only the times are used.
void BM_TunnelLayerNewVectors(benchmark::State& state) {
  std::vector<std::uint8_t> data(1008, 0x11), raw_data(1008, 0x11);
  std::array<std::uint8_t, 16> iv{}, raw_iv{};
  RawLayer raw;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto [out, new_iv] = korvalen_core::crypto::aes::encrypt_tunnel_layer(kIvKey, kLayerKey, iv, data);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        raw.run(raw_iv.data(), raw_data.data(), 1008);
        benchmark::DoNotOptimize(raw_data.data());
      });
}

BENCHMARK(BM_TunnelLayerInPlace);
BENCHMARK(BM_TunnelLayerNewVectors);

}  // namespace

BENCHMARK_MAIN();
