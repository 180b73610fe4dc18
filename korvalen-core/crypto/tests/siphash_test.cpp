/*
 * Checks SipHash against fixed reference values, then against OpenSSL's SIPHASH for many lengths,
 * and last its 64-bit word entry point against the byte form. Inputs come from two counting
 * helpers, and the OpenSSL result is turned into a word so that both sides compare as integers.
 */
#include "korvalen-core/crypto/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto {
namespace {

std::array<std::uint8_t, 16> reference_key() {
  std::array<std::uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::vector<std::uint8_t> counting(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i);
  return data;
}

// OpenSSL's SIPHASH MAC with an 8-byte output, read as the little-endian word.
std::uint64_t openssl_siphash(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // Asks for the 8-byte output instead of OpenSSL's 16-byte default. The parameter array keeps a
  // pointer to this variable, so it must live until EVP_MAC_init has read it.
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::uint8_t out[8] = {};
  std::size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EXPECT_EQ(out_len, 8u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // Starts with the highest byte, so out[0] ends up lowest: 31 0e 0e dd 47 db 6f 72 becomes
  // 0x726fdb47dd0e0e31.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(SipHash, ReferenceVectors) {
  // The reference suite: key 00..0f, message 00..(n-1).
  const SipHash sip(reference_key());
  EXPECT_EQ(sip.hash(counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sip.hash(counting(1)), 0x74f839c593dc67fdULL);
  // 15 bytes are one full 8-byte word and the longest possible tail, 7 bytes.
  EXPECT_EQ(sip.hash(counting(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, AgreesWithOpenSslForEveryTailLength) {
  const auto key = testing::array_from_hex<16>("8f1e2d3c4b5a69788796a5b4c3d2e1f0");
  const SipHash sip(key);
  const SipHash reference(reference_key());
  // Covers every remainder modulo 8 at several message sizes, under two keys.
  for (std::size_t len = 0; len <= 64; ++len) {
    const auto data = counting(len);
    EXPECT_EQ(reference.hash(data), openssl_siphash(reference_key(), data)) << len;
    EXPECT_EQ(sip.hash(data), openssl_siphash(key, data)) << len;
  }
}

TEST(SipHash, EightByteWordPathEqualsByteForm) {
  const SipHash sip(reference_key());
  std::uint64_t word = 0x0706050403020100ULL;  // bytes 00..07
  EXPECT_EQ(sip.hash_u64(word), sip.hash(counting(8)));
  // Chained as the length-obfuscation IV is.
  for (int i = 0; i < 100; ++i) {
    std::array<std::uint8_t, 8> bytes;
    // Writes the word out lowest byte first, the order in which hash_u64 must read it.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(word >> (8 * b));
    const std::uint64_t next = sip.hash_u64(word);
    ASSERT_EQ(next, sip.hash(bytes));
    // Feeding each result back in gives varied words, not just the counting pattern.
    word = next;
  }
}

}  // namespace
}  // namespace korvalen_core::crypto
