/*
 * Checks the map between Curve25519 public keys and representatives that look like random bytes,
 * along with the field arithmetic beneath it. Decoding is compared with RFC 9380 vectors; encoding
 * is then checked by decoding its result, since one key can have more than one representative. Not
 * every key can be encoded, so the tests also cover refusals. Field predicates are compared with
 * zero, because they signal true by a nonzero value. The last test covers generated pairs, whose
 * public key may carry a low-order component that plain X25519 derivation does not give.
 */
#include "korvalen-core/crypto/elligator2.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/field25519.hpp"
#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto::elligator2 {
namespace {

namespace fe = field25519;
using testing::array_from_hex;
using testing::to_hex;

// Big-endian hex of a field element, as the RFC prints them, to our little-endian bytes.
std::array<std::uint8_t, 32> from_be_hex(std::string_view hex) {
  auto bytes = array_from_hex<32>(hex);
  // The input is written with its highest byte first, so reversing it puts that byte at index 31,
  // where the tests look at the top bits.
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// Field elements are compared through their canonical bytes, so two internal forms of the same
// value count as equal.
std::array<std::uint8_t, 32> bytes_of(const fe::Fe& a) {
  std::array<std::uint8_t, 32> out;
  fe::to_bytes(out, a);
  return out;
}

TEST(Field25519, IdentitiesHold) {
  // With p = 2^255 - 19, minus one is p - 1, whose lowest byte is ec.
  const fe::Fe minus_one = fe::neg(fe::one());
  EXPECT_EQ(to_hex(bytes_of(minus_one)), "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // p itself and p + 1 reduce.
  EXPECT_NE(fe::is_zero(fe::from_bytes(array_from_hex<32>(
                "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))), 0u);
  EXPECT_EQ(to_hex(bytes_of(fe::from_bytes(array_from_hex<32>(
                "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")))),
            to_hex(bytes_of(fe::one())));
  fe::Fe root;
  // Minus one has a square root in this field because p is 1 modulo 4.
  ASSERT_NE(fe::sqrt_ratio(minus_one, fe::one(), root), 0u);
  EXPECT_NE(fe::equal(fe::square(root), minus_one), 0u);
  const fe::Fe x = fe::from_bytes(array_from_hex<32>("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd0f"));
  EXPECT_NE(fe::equal(fe::mul(x, fe::invert(x)), fe::one()), 0u);
  EXPECT_NE(fe::is_square(fe::square(x)), 0u);
  // A square times a non-square is never a square, so doubling a nonzero square must be reported
  // as a non-square.
  EXPECT_EQ(fe::is_square(fe::mul_small(fe::square(x), 2)), 0u);  // 2 is not a square
  EXPECT_NE(fe::is_square(fe::zero()), 0u);
}

TEST(Elligator2, Rfc9380Curve25519MapToCurve) {
  // curve25519_XMD:SHA-512_ELL2_NU_ (u, Q.x) and _RO_ (u[0], Q0.x), (u[1], Q1.x).
  struct Case {
    const char* u;
    const char* x;
  };
  const Case cases[] = {
      {"608d892b641f0328523802a6603427c26e55e6f27e71a91a478148d45b5093cd",
       "51125222da5e763d97f3c10fcc92ea6860b9ccbbd2eb1285728f566721c1e65b"},
      {"46f5b22494bfeaa7f232cc8d054be68561af50230234d7d1d63d1d9abeca8da5",
       "7d56d1e08cb0ccb92baf069c18c49bb5a0dcd927eff8dcf75ca921ef7f3e6eeb"},
      {"235fe40c443766ce7e18111c33862d66c3b33267efa50d50f9e8e5d252a40aaa",
       "3fbe66b9c9883d79e8407150e7c2a1c8680bee496c62fabe4619a72b3cabe90f"},
      {"001e92a544463bda9bd04ddbe3d6eed248f82de32f522669efc5ddce95f46f5b",
       "227e0bb89de700385d19ec40e857db6e6a3e634b1c32962f370d26f84ff19683"},
      {"1a68a1af9f663592291af987203393f707305c7bac9c8d63d6a729bdc553dc19",
       "3bcd651ee54d5f7b6013898aab251ee8ecc0688166fce6e9548d38472f6bd196"},
      {"005fe8a7b8fef0a16c105e6cadf5a6740b3365e18692a9c05bfbb4d97f645a6a",
       "36b4df0c864c64707cbf6cf36e9ee2c09a6cb93b28313c169be29561bb904f98"},
      {"1347edbec6a2b5d8c02e058819819bee177077c9d10a4ce165aab0fd0252261a",
       "3fa114783a505c0b2b2fbeef0102853c0b494e7757f2a089d0daae7ed9a0db2b"},
      {"49bed021c7a3748f09fa8cdfcac044089f7829d3531066ac9e74e0994e05bc7d",
       "16b3d86e056b7970fa00165f6f48d90b619ad618791661b7b5e1ec78be10eac1"},
      {"5c36525b663e63389d886105cee7ed712325d5a97e60e140aba7e2ce5ae851b6",
       "7ec29ddbf34539c40adfa98fcb39ec36368f47f30e8f888cc7e86f4d46e0c264"},
      {"6412b7485ba26d3d1b6c290a8e1435b2959f03721874939b21782df17323d160",
       "71de3dadfe268872326c35ac512164850860567aea0e7325e6b91a98f86533ad"},
  };
  for (const auto& c : cases) {
    // The map depends on u^2 only; a representative holds whichever of u and -u fits in 254 bits.
    auto r = from_be_hex(c.u);
    // In the first case the top byte is 60, so bit 6 is set. Negating gives p - u with top byte
    // 1f, which fits. Without this step decode would drop the bit and map a different number.
    if (r[31] & 0xc0) r = bytes_of(fe::neg(fe::from_bytes(r)));
    ASSERT_EQ(r[31] & 0xc0, 0) << c.u;
    EXPECT_EQ(to_hex(decode(r).bytes()), to_hex(from_be_hex(c.x))) << c.u;
  }
}

TEST(Elligator2, DecodeIgnoresTheTwoTopBits) {
  auto r = array_from_hex<32>("9b1c0a46ff8e3f2e11db1e7e0b88b5bd2bd8c3b8b5a50ab1f8e9e1f0c4d1a216");
  const auto base = decode(r);
  for (std::uint8_t top : {0x40, 0x80, 0xc0}) {
    // The low six bits are kept, so the last byte 16 becomes 56, 96 and d6 in turn.
    r[31] = static_cast<std::uint8_t>((r[31] & 0x3f) | top);
    EXPECT_EQ(decode(r), base);
  }
}

TEST(Elligator2, EncodeInvertsDecodeWithEitherRoot) {
  for (int i = 0; i < 32; ++i) {
    const auto source = StaticPrivateKey::random();
    std::array<std::uint8_t, 32> rep;
    // The private key serves here just as a source of 32 random bytes.
    std::copy(source.bytes().begin(), source.bytes().end(), rep.begin());
    // The mask keeps the value below 2^253, while (p - 1) / 2 is close to 2^254.
    rep[31] &= 0x1f;  // well below (p - 1) / 2, so it is the root encode chooses
    const auto key = decode(rep);
    bool got_back = false;
    // The tweaks vary the low bit and the top two bits. Both inverse roots must decode to the key,
    // but just one of them is the starting value, so got_back asks for a match from at least one
    // tweak.
    for (std::uint8_t tweak : {0x00, 0x01, 0xc0, 0x41}) {
      const auto encoded = encode(key, tweak);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ((*encoded)[31] & 0xc0, tweak & 0xc0);
      EXPECT_EQ(decode(*encoded), key);
      auto stripped = *encoded;
      stripped[31] &= 0x3f;
      got_back = got_back || stripped == rep;
    }
    EXPECT_TRUE(got_back);
  }
}

TEST(Elligator2, EncodeRefusesPointsWithoutRepresentative) {
  int twist = 0, refused_on_curve = 0;
  for (std::uint32_t u = 2; u < 200; ++u) {
    const auto field_u = fe::from_u64(u);
    // Evaluates u^3 + 486662 u^2 + u in nested form. A non-square result means that u belongs to
    // the twist, where no representative exists.
    const auto rhs = fe::mul(field_u, fe::add(fe::mul(field_u, fe::add(field_u, fe::from_u64(486662))), fe::one()));
    const StaticPublicKey key(bytes_of(field_u));
    const auto encoded = encode(key, 0);
    if (fe::is_square(rhs) == 0) {
      ++twist;
      EXPECT_FALSE(encoded.has_value()) << u;
    } else if (!encoded) {
      // Being on the curve is not enough, as the inverse map needs a further square root that
      // exists for only some points.
      ++refused_on_curve;
    } else {
      EXPECT_EQ(decode(*encoded), key) << u;
    }
  }
  // These counts keep the test from passing without having met both kinds of refusal.
  EXPECT_GT(twist, 0);
  EXPECT_GT(refused_on_curve, 0);
  // u = -A is on neither list of encodable points.
  EXPECT_FALSE(encode(StaticPublicKey(bytes_of(fe::neg(fe::from_u64(486662)))), 1).has_value());
}

TEST(Elligator2, GeneratedKeysDecodeToTheirPublicKeyAndAgree) {
  int torsion_free = 0, torsioned = 0;
  for (int i = 0; i < 48; ++i) {
    // Multiples of 37 spread over the byte: i = 0, 2, 4 and 6 give 00, 4a, 94 and de, which cover
    // all four settings of the top two bits.
    const std::uint8_t tweak = static_cast<std::uint8_t>(i * 37);
    const KeyPair pair = generate_key_pair(tweak);
    EXPECT_EQ(decode(pair.representative), pair.public_key);
    EXPECT_EQ(pair.representative[31] & 0xc0, tweak & 0xc0);
    // The public key must be recoverable from the private key alone, low-order component included.
    EXPECT_EQ(randomized_public_key(pair.private_key), pair.public_key);

    // The low-order component leaves X25519 with the secret unchanged.
    const auto peer = StaticPrivateKey::random();
    // X25519 clears the low three bits of the scalar, making it a multiple of 8, and that cancels
    // any component of order dividing 8.
    auto theirs = peer.diffie_hellman(pair.public_key);
    auto ours = pair.private_key.diffie_hellman(peer.public_key());
    ASSERT_TRUE(theirs.ok() && ours.ok());
    EXPECT_EQ(*theirs, *ours);

    // Those same three bits, which X25519 ignores, decide the low-order component. A first byte of
    // 48 adds none, so the plain public key results; 4b leaves 3 and gives a different key.
    if ((pair.private_key.bytes()[0] & 7) == 0) {
      ++torsion_free;
      EXPECT_EQ(pair.public_key, pair.private_key.public_key());
    } else {
      ++torsioned;
      EXPECT_NE(pair.public_key, pair.private_key.public_key());
    }
  }
  EXPECT_GT(torsioned, 0);
  (void)torsion_free;
  EXPECT_EQ(decode(generate_key_pair().representative).bytes().size(), 32u);
}

}  // namespace
}  // namespace korvalen_core::crypto::elligator2
