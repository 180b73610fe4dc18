/*
 * Checks the AES-256 ECB and CBC ciphers against published vectors, then uses those ciphers as the
 * reference for the tunnel layer functions. The tests also pin how CBC carries its chaining value
 * between calls, and that wrong lengths or directions end the process with a given message. The
 * tests share the key, IV and hex constants below, and compare mostly as hex so that failures are
 * readable.
 */
#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/aes/ecb.hpp"
#include "korvalen-core/crypto/aes/tunnel_layer.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto::aes {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// SP 800-38A, F.1.5 / F.2.5 (AES-256).
const auto kKey = array_from_hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const auto kIv = array_from_hex<16>("000102030405060708090a0b0c0d0e0f");
// Four 16-byte blocks, enough to split between calls in the CBC tests.
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710";
const char* kEcb =
    "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff"
    "067d8d8f9e24ecc7";
// Encrypting kPlain under kKey from kIv gives this; any 16-byte block of it is also the chaining
// value after that block.
const char* kCbc =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
    "da6c19078c6a9d1b";

TEST(AesEcb, Sp80038aVectorsBothDirections) {
  auto enc = ecb::Aes::new_encryptor(kKey);
  // The temporary from from_hex() lives until the end of the full expression, so the span over it
  // stays valid during the call.
  EXPECT_EQ(to_hex(enc.encrypt(std::span<const std::uint8_t>(from_hex(kPlain)))), kEcb);
  auto dec = ecb::Aes::new_decryptor(kKey);
  EXPECT_EQ(to_hex(dec.decrypt(from_hex(kEcb))), kPlain);
}

TEST(AesEcb, EqualBlocksEncryptEquallyAndEmptyInputIsEmpty) {
  auto enc = ecb::Aes::new_encryptor(kKey);
  // Two identical zero blocks. ECB has no chaining, so both halves of the output must match; CBC
  // would make them differ.
  const std::array<std::uint8_t, 32> twin{};
  const auto out = enc.encrypt(twin);
  EXPECT_EQ(to_hex(std::span(out).first(16)), to_hex(std::span(out).subspan(16)));
  EXPECT_TRUE(enc.encrypt(std::span<const std::uint8_t>{}).empty());
}

TEST(AesCbc, Sp80038aVectorsAcrossCallsWithChainingValue) {
  const auto plain = from_hex(kPlain);
  auto enc = cbc::Aes::new_encryptor(kKey, kIv);
  EXPECT_EQ(to_hex(enc.iv()), to_hex(kIv));
  // Splits the message after one block. The joined output equals the one-call vector only if the
  // first call leaves its last ciphertext block as the IV for the second.
  auto first = enc.encrypt(std::span(plain).first(16));
  auto rest = enc.encrypt(std::span(plain).subspan(16));
  EXPECT_EQ(to_hex(first) + to_hex(rest), kCbc);
  EXPECT_EQ(to_hex(enc.iv()), "b2eb05e2c39be9fcda6c19078c6a9d1b");
  // An empty call must leave the chaining value alone, or the next message part would decrypt
  // wrongly.
  EXPECT_TRUE(enc.encrypt(std::vector<std::uint8_t>{}).empty());
  EXPECT_EQ(to_hex(enc.iv()), "b2eb05e2c39be9fcda6c19078c6a9d1b");

  auto dec = cbc::Aes::new_decryptor(kKey, kIv);
  auto cipher = from_hex(kCbc);
  auto head = dec.decrypt(std::vector<std::uint8_t>(cipher.begin(), cipher.begin() + 32));  // in place
  // In decryption the chaining value is the last ciphertext block consumed, not the plaintext
  // produced. After 32 bytes that is the second block of kCbc.
  EXPECT_EQ(to_hex(dec.iv()), "9cfc4e967edb808d679f777bc6702c7d");
  auto tail = dec.decrypt(std::span(cipher).subspan(32));
  EXPECT_EQ(to_hex(head) + to_hex(tail), kPlain);
}

TEST(AesCbc, TwoSixteenByteCallsEqualOneCall) {
  const auto plain = from_hex(kPlain);
  auto split = cbc::Aes::new_encryptor(kKey, kIv);
  auto whole = cbc::Aes::new_encryptor(kKey, kIv);
  auto a = split.encrypt(std::span(plain).first(16));
  auto b = split.encrypt(std::span(plain).subspan(16, 16));
  auto ab = whole.encrypt(std::span(plain).first(32));
  EXPECT_EQ(to_hex(a) + to_hex(b), to_hex(ab));
  // Ties the exposed IV to the last ciphertext block without relying on a fixed vector.
  EXPECT_EQ(to_hex(split.iv()), to_hex(b));
}

TEST(TunnelLayer, MatchesItsDefinitionAndInverts) {
  std::vector<std::uint8_t> data(1008);
  // The bytes run 3, 10, 17 and so on modulo 256, so neighbouring blocks differ and a swapped or
  // repeated block would show. The 1008 bytes make 63 whole blocks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto iv_key = array_from_hex<32>("1111111111111111111111111111111111111111111111111111111111111111");
  const auto layer_key = kKey;
  const auto iv = kIv;
  auto [encrypted, new_iv] = encrypt_tunnel_layer(iv_key, layer_key, iv, data);
  ASSERT_EQ(encrypted.size(), data.size());
  ASSERT_EQ(new_iv.size(), 16u);

  // The definition, step by step with the cipher objects.
  auto ecb_enc = ecb::Aes::new_encryptor(iv_key);
  // The received IV is encrypted once before use; the result, not the IV itself, starts the CBC
  // chain.
  const auto iv1 = ecb_enc.encrypt(iv);
  std::array<std::uint8_t, 16> iv1_array;
  std::copy(iv1.begin(), iv1.end(), iv1_array.begin());
  auto cbc_enc = cbc::Aes::new_encryptor(layer_key, iv1_array);
  EXPECT_EQ(to_hex(encrypted), to_hex(cbc_enc.encrypt(std::span<const std::uint8_t>(data))));
  // The IV passed on is encrypted a second time under the same IV key, so new_iv is the double
  // encryption of iv.
  EXPECT_EQ(to_hex(new_iv), to_hex(ecb_enc.encrypt(iv1)));

  // The inverse that inbound endpoints run.
  auto ecb_dec = ecb::Aes::new_decryptor(iv_key);
  // One decryption of the new IV recovers the CBC starting value, which must be known before the
  // data can be decrypted.
  const auto back_iv1 = ecb_dec.decrypt(new_iv);
  std::array<std::uint8_t, 16> back_iv1_array;
  std::copy(back_iv1.begin(), back_iv1.end(), back_iv1_array.begin());
  auto cbc_dec = cbc::Aes::new_decryptor(layer_key, back_iv1_array);
  EXPECT_EQ(cbc_dec.decrypt(encrypted), data);
  // A second decryption returns to the IV that the layer was given.
  EXPECT_EQ(to_hex(ecb_dec.decrypt(back_iv1)), to_hex(iv));

  // The in-place form agrees.
  auto in_place = data;
  // Copies are needed because the call overwrites both the IV and the data, and iv itself is
  // const.
  auto in_place_iv = iv;
  encrypt_tunnel_layer_in_place(iv_key, layer_key, in_place_iv, in_place);
  EXPECT_EQ(in_place, encrypted);
  EXPECT_EQ(to_hex(in_place_iv), to_hex(new_iv));
}

TEST(AesDeathTest, MisuseStopsWithItsMessage) {
  // This style runs the test binary again for each death test instead of only forking, which is
  // more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One byte short of a block; neither mode pads, so both must refuse it.
  const std::array<std::uint8_t, 15> ragged{};
  EXPECT_DEATH(ecb::Aes::new_encryptor(kKey).encrypt(ragged), "invalid plaintext");
  EXPECT_DEATH(cbc::Aes::new_decryptor(kKey, kIv).decrypt(ragged), "invalid ciphertext");
  const std::array<std::uint8_t, 16> block{};
  // The block has a valid length, so only the direction is wrong. EXPECT_DEATH matches its text as
  // a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ecb::Aes::new_decryptor(kKey).encrypt(block), "tried to call `encrypt\\(\\)` for an aes decryptor");
  EXPECT_DEATH(cbc::Aes::new_encryptor(kKey, kIv).decrypt(block), "tried to call `decrypt\\(\\)` for an aes encryptor");
}

}  // namespace
}  // namespace korvalen_core::crypto::aes
