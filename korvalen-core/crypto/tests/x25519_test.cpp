/*
 * Checks X25519 key agreement against known answers and against itself, then the Noise hash and
 * key mixing built on it. The key tests go from fixed vectors to clamping, to the sharing of one
 * imported key between copies, and to peer keys that must be refused. The NoiseState tests rebuild
 * the expected h, ck and cipher key from sha256 and hmac_sha256 and compare, with random keys
 * where the property must hold for any key. Each test makes its own keys and state, so they can
 * run in any order.
 */
#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto {
namespace {

using testing::array_from_hex;
using testing::to_hex;

StaticPublicKey public_from_hex(std::string_view hex) { return StaticPublicKey(array_from_hex<32>(hex)); }

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // Neither scalar is clamped (0xa5 and 0x4b both have low bits set), so the import must clamp
  // them. The second u ends in 0x93: its top bit has to be ignored, as if it were 0x13, to reach
  // the expected output.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    const StaticPrivateKey key(array_from_hex<32>(c.scalar));
    auto shared = key.diffie_hellman(public_from_hex(c.u));
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(to_hex(shared->span()), c.out);
  }
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
  auto k = array_from_hex<32>("0900000000000000000000000000000000000000000000000000000000000000");
  auto u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto shared = StaticPrivateKey(k).diffie_hellman(StaticPublicKey(u));
    ASSERT_TRUE(shared.ok());
    // The old scalar becomes the next u before k is overwritten with the result; swapping the two
    // steps would feed the result in twice.
    u = k;
    std::copy(shared->data(), shared->data() + 32, k.begin());
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748KeyAgreement) {
  const StaticPrivateKey alice(array_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const EphemeralPrivateKey bob(array_from_hex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(to_hex(alice.public_key().bytes()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key().bytes()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = alice.diffie_hellman(bob.public_key());
  auto ba = bob.diffie_hellman(alice.public_key());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(to_hex(ab->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, ClampedBitsDoNotMatterAndStoredBytesStayUnclamped) {
  const StaticPrivateKey key = StaticPrivateKey::random();
  auto bytes = std::array<std::uint8_t, 32>{};
  std::copy(key.bytes().begin(), key.bytes().end(), bytes.begin());
  auto twin_bytes = bytes;
  // The XOR flips exactly the five bits that clamping overwrites: the low three of byte 0 and the
  // top two of byte 31. The twin therefore differs in its stored bytes but stands for the same
  // scalar.
  twin_bytes[0] ^= 0x07;
  twin_bytes[31] ^= 0xc0;
  const StaticPrivateKey twin(twin_bytes);
  EXPECT_EQ(to_hex(twin.bytes()), to_hex(twin_bytes));  // kept as given
  EXPECT_EQ(key.public_key(), twin.public_key());
  const auto peer = EphemeralPrivateKey::random().public_key();
  // A public key made from a clamped scalar is never of small order, so both results hold a value
  // and can be dereferenced.
  EXPECT_EQ(*key.diffie_hellman(peer), *twin.diffie_hellman(peer));
  // Reloading the written bytes gives the same key.
  EXPECT_EQ(StaticPrivateKey(bytes).public_key(), key.public_key());
}

// Copies share the key imported into OpenSSL; each must stay usable once the others are gone
// and assignment must let go of the key it held (ASan sees a use after free or a leak).
TEST(X25519, CopiesAndAssignmentsOutliveTheOriginal) {
  const StaticPrivateKey alice(array_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = public_from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared_hex = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto original = std::make_unique<StaticPrivateKey>(alice);
  StaticPrivateKey copy(*original);
  // Starts with a key of its own, so the assignment below has one to release.
  StaticPrivateKey assigned = StaticPrivateKey::random();
  assigned = *original;
  const StaticPrivateKey& same = assigned;
  // Self-assignment: operator= compares addresses and leaves the key and its reference count
  // alone.
  assigned = same;
  // After this, alice, copy and assigned hold the remaining three references to one OpenSSL key.
  original.reset();
  for (const StaticPrivateKey* key : std::initializer_list<const StaticPrivateKey*>{&alice, &copy, &assigned}) {
    EXPECT_EQ(key->public_key(), alice.public_key());
    EXPECT_EQ(to_hex(key->bytes()), to_hex(alice.bytes()));
    EXPECT_EQ(to_hex(key->diffie_hellman(bob)->span()), shared_hex);
  }
}

TEST(X25519, RandomKeysAreNotClampedEveryTime) {
  bool saw_unclamped = false;
  for (int i = 0; i < 64 && !saw_unclamped; ++i) {
    const auto key = StaticPrivateKey::random();
    // Random bytes look clamped with a chance of 1 in 32 (three low bits 0, top two bits 01), so
    // 64 such keys in a row would mean that the bytes are being clamped on the way.
    saw_unclamped = (key.bytes()[0] & 7) != 0 || (key.bytes()[31] & 0xc0) != 0x40;
  }
  EXPECT_TRUE(saw_unclamped);
}

TEST(X25519, SmallOrderPeerKeysAreRefused) {
  // u = 0, u = 1, and the order-8 point u = 3256...3504, all of which give an all-zero secret.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
  };
  // Any private key serves here: a clamped scalar is a multiple of 8, which takes each of these
  // points to the all-zero result.
  const auto key = StaticPrivateKey::random();
  for (const char* hex : small_order) {
    auto shared = key.diffie_hellman(public_from_hex(hex));
    ASSERT_FALSE(shared.ok()) << hex;
    EXPECT_TRUE(shared.error().is<Error::InvalidData>());
  }
}

TEST(NoiseState, MixHashForms) {
  const auto ck = array_from_hex<32>("11");
  const auto h0 = array_from_hex<32>("2222222222222222222222222222222222222222222222222222222222222222");
  NoiseState empty(ck, h0);
  // An empty input is still hashed in: h becomes the SHA-256 of the old h and does not stay as it
  // was.
  empty.mix_hash(std::span<const std::uint8_t>{});
  EXPECT_EQ(to_hex(empty.h()), to_hex(sha256(h0)));

  const auto key = EphemeralPrivateKey::random().public_key();
  NoiseState by_key(ck, h0), by_vec(ck, h0);
  by_key.mix_hash(key).mix_hash(key);
  by_vec.mix_hash(key.to_vec()).mix_hash(key.to_vec());
  EXPECT_EQ(to_hex(by_key.h()), to_hex(by_vec.h()));
  EXPECT_EQ(to_hex(by_key.h()), to_hex(sha256({sha256({h0, key.bytes()}), key.bytes()})));
}

TEST(NoiseState, MixKeyReplacesChainingKeyOnly) {
  const auto ck = array_from_hex<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const auto h0 = array_from_hex<32>("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const auto local = StaticPrivateKey::random();
  const auto remote = EphemeralPrivateKey::random();
  NoiseState initiator(ck, h0), responder(ck, h0);
  auto k1 = initiator.mix_key(local, remote.public_key());
  auto k2 = responder.mix_key(remote, local.public_key());
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(initiator.ck(), responder.ck());
  EXPECT_EQ(to_hex(initiator.h()), to_hex(h0));

  // Rebuilds the HKDF steps by hand: temp is HMAC(ck, dh), the new ck is HMAC(temp, 0x01), and the
  // cipher key is HMAC(temp, new ck followed by 0x02).
  const auto dh = *local.diffie_hellman(remote.public_key());
  const auto temp = hmac_sha256(ck, dh.span());
  const std::uint8_t one[1] = {1};
  const auto expected_ck = hmac_sha256(temp, one);
  EXPECT_EQ(to_hex(initiator.ck().span()), to_hex(expected_ck));
  std::vector<std::uint8_t> second(expected_ck.begin(), expected_ck.end());
  second.push_back(2);
  EXPECT_EQ(to_hex(k1->span()), to_hex(hmac_sha256(temp, second)));
}

TEST(NoiseState, MixKeyWithSmallOrderKeyFailsAndKeepsState) {
  const auto ck = array_from_hex<32>("33");
  const auto h0 = array_from_hex<32>("44");
  NoiseState state(ck, h0);
  auto key = state.mix_key(StaticPrivateKey::random(), StaticPublicKey(array_from_hex<32>("00")));
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().is<Error::InvalidData>());
  // A refused agreement must leave ck at its starting value.
  EXPECT_EQ(to_hex(state.ck().span()), to_hex(ck));
}

}  // namespace
}  // namespace korvalen_core::crypto
