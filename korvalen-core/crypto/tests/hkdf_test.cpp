/*
 * Checks HMAC-SHA-256 and the HKDF built on it against published vectors, each through the
 * one-shot functions and through a reusable keyed object. The last test rebuilds HKDF by hand from
 * the one-shot HMAC, so it relies on the HMAC vectors holding first. Results are compared as hex
 * text, two digits to a byte.
 */
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
  };
  // The 20-byte and 4-byte keys are shorter than the 64-byte SHA-256 block and are zero-padded;
  // the 131-byte keys exceed it and are hashed first, so both key paths are covered.
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::vector<std::uint8_t>(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac);
    // A keyed state serves message after message, and pieces concatenate.
    HmacSha256 mac(c.key);
    EXPECT_EQ(to_hex(mac.update(c.data).finalize()), c.mac);
    const auto half = c.data.size() / 2;
    std::array<std::uint8_t, 32> out;
    // Runs on the object that was just finalized, so it passes only if finalize left the keyed
    // state ready for a new message.
    mac.mac({std::span(c.data).first(half), std::span(c.data).subspan(half)}, out);
    EXPECT_EQ(to_hex(out), c.mac);
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> ikm;
    std::vector<std::uint8_t> info;
    const char* okm;  // first 42 bytes of T1 || T2
  };
  const Case cases[] = {
      {from_hex("000102030405060708090a0b0c"), std::vector<std::uint8_t>(22, 0x0b), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{}, std::vector<std::uint8_t>(22, 0x0b), {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The pair is T1 and T2, 32 bytes each; the vectors give 42 bytes, so 84 of the 128 hex digits
    // are compared: all of T1 and the first 10 bytes of T2.
    const auto [t1, t2] = hkdf::derive_pair(c.salt, c.ikm, c.info);
    EXPECT_EQ((to_hex(t1.span()) + to_hex(t2.span())).substr(0, 84), c.okm);
    // The single-output form must equal T1 alone, the first 32 bytes or 64 hex digits.
    EXPECT_EQ(to_hex(hkdf::derive(c.salt, c.ikm, c.info).span()), std::string(c.okm).substr(0, 64));
    hkdf::Hkdf batch(c.salt);
    std::array<std::uint8_t, 32> a, b;
    for (int round = 0; round < 3; ++round) {  // the salt-keyed state is reusable
      batch.derive_pair(c.ikm, c.info, a, b);
      EXPECT_EQ((to_hex(a) + to_hex(b)).substr(0, 84), c.okm);
    }
  }
}

// Computes the expected pair step by step: PRK = HMAC(salt, empty), T1 = HMAC(PRK, info || 1), T2
// = HMAC(PRK, T1 || info || 2). Empty key material must still go through the extract step.
TEST(Hkdf, EmptyInputKeyMaterialFollowsTheDefinition) {
  const auto salt = from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
  const auto info = bytes_of("SessionReplyTags");
  const auto prk = hmac_sha256(salt, std::span<const std::uint8_t>{});
  auto with_one = info;
  with_one.push_back(1);
  const auto t1 = hmac_sha256(prk, with_one);
  // T2 chains on T1, so the order of the pieces matters: previous block, then info, then the
  // counter byte 2.
  std::vector<std::uint8_t> second(t1.begin(), t1.end());
  second.insert(second.end(), info.begin(), info.end());
  second.push_back(2);
  const auto t2 = hmac_sha256(prk, second);
  const auto [o1, o2] = hkdf::derive_pair(salt, {}, info);
  EXPECT_EQ(to_hex(o1.span()), to_hex(t1));
  EXPECT_EQ(to_hex(o2.span()), to_hex(t2));
}

}  // namespace
}  // namespace korvalen_core::crypto
