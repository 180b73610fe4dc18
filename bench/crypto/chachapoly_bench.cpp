/*
 * Times sealing and opening of ChaCha20-Poly1305 messages through ChaChaPoly against the same work
 * done with OpenSSL's EVP calls, at three message sizes. Both sides use the same key and 32 bytes
 * of associated data. Sealing keeps encrypting its own earlier output, while opening must get the
 * sealed frame back before each timed call, because decryption overwrites the buffer. RawAead
 * keeps one cipher context for its lifetime and sets key, nonce and direction again on each call.
 */
#include <openssl/evp.h>

#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"

namespace {

using korvalen_core::crypto::chachapoly::ChaChaPoly;

const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<std::uint8_t, 32> kAd = {};

struct RawAead {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Only the cipher is chosen here. Key and nonce stay unset until seal or open passes them, so
  // those calls can give null for the cipher.
  RawAead() { EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr); }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx); }
  void seal(std::uint64_t counter, std::uint8_t* data, int len, std::uint8_t* tag) {
    std::uint8_t nonce[12] = {};
    // The nonce is four zero bytes followed by the counter in little-endian order: counter 258
    // (0x0102) gives nonce[4] = 2, nonce[5] = 1 and zeros after that.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    int outl = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce, 1);
    // A null output pointer makes this input associated data. It has to come after the nonce is
    // set and before the first message bytes.
    EVP_CipherUpdate(ctx, nullptr, &outl, kAd.data(), static_cast<int>(kAd.size()));
    EVP_CipherUpdate(ctx, data, &outl, data, len);
    EVP_CipherFinal_ex(ctx, data + len, &outl);
    // The tag exists only once Final has run, so this call must stay last.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  // Decrypts in place and returns true only if the tag matches. The plaintext is written before
  // that check, so on false the contents of data must not be used.
  bool open(std::uint64_t counter, std::uint8_t* data, int len, std::uint8_t* tag) {
    std::uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    int outl = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce, 0);
    // The expected tag has to be in the context before Final, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_CipherUpdate(ctx, nullptr, &outl, kAd.data(), static_cast<int>(kAd.size()));
    EVP_CipherUpdate(ctx, data, &outl, data, len);
    return EVP_CipherFinal_ex(ctx, data + len, &outl) == 1;
  }
};

void BM_ChaChaPolySeal(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> ours_buf(len, 0x5a), raw_buf(len, 0x5a);
  std::uint8_t raw_tag[16];
  ChaChaPoly cipher(kKey);
  RawAead raw;
  std::uint64_t raw_counter = 0;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto tag = cipher.encrypt_with_ad_detached(kAd, ours_buf);
        benchmark::DoNotOptimize(tag);
      },
      [&] {
        // The tag goes to its own array, so raw_buf needs no room beyond len. The counter gives
        // each call a new nonce: 0 to 31 in the first batch.
        raw.seal(raw_counter++, raw_buf.data(), static_cast<int>(len), raw_tag);
        benchmark::DoNotOptimize(raw_tag);
      });
  // The 32 is the default batch of run_against_raw, so the two must change together. Only one
  // side's bytes are counted: 64-byte messages give 2048 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * static_cast<std::int64_t>(len));
}

void BM_ChaChaPolyOpen(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  // One frame sealed at nonce 0; each open restores it first (both sides pay the same copy).
  std::vector<std::uint8_t> sealed(len, 0x5a);
  auto cipher = ChaChaPoly(kKey);
  // The sealed vector ends with the tag, which the raw open below reads at offset len.
  if (!cipher.encrypt_with_ad(kAd, sealed)) state.SkipWithError("seal failed");
  std::vector<std::uint8_t> ours_buf = sealed, raw_buf = sealed;
  RawAead raw;
  bool all_ok = true;
  korvalen_bench::run_against_raw_prepared(
      state,
      [&] {
        ours_buf.resize(sealed.size());  // within capacity: no allocation
        std::copy(sealed.begin(), sealed.end(), ours_buf.begin());
      },
      [&] {
        // The frame was sealed at nonce 0, so each open needs a cipher that has not yet moved on.
        // Its construction is therefore part of our measured time.
        auto opener = ChaChaPoly(kKey);
        all_ok &= opener.decrypt_with_ad(kAd, ours_buf).ok();
      },
      [&] { std::copy(sealed.begin(), sealed.end(), raw_buf.begin()); },
      [&] { all_ok &= raw.open(0, raw_buf.data(), static_cast<int>(len), raw_buf.data() + len); });
  if (!all_ok) state.SkipWithError("open failed");
  // Here an iteration is a single open per side, so there is no batch factor.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(len));
}

BENCHMARK(BM_ChaChaPolySeal)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_ChaChaPolyOpen)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
