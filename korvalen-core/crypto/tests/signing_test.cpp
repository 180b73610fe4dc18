/*
 * Tests signing keys and the three kinds of public key: Ed25519, P-256 and DSA with SHA-1. Hex
 * vectors are decoded, made into keys by factories that return an empty optional for bad input,
 * and then used to sign or verify. The tests also pin which error comes back: a failed Ed25519
 * check gives Error::Ed25519 and a wrong Ed25519 length gives InvalidData, while the P-256 and DSA
 * tests expect InvalidData for both.
 */
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "signing_test_hex.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/signing_public_key.hpp"
#include "signing_vectors.hpp"

namespace {

using korvalen_core::Error;
using korvalen_core::crypto::SigningPrivateKey;
using korvalen_core::crypto::SigningPublicKey;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Fields are hex text: a 32-byte seed, the 32-byte public key, a message that may be empty, and a
// 64-byte signature made of R followed by S.
struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.public_key);
    const auto key = SigningPrivateKey::from_bytes(from_hex(v.secret));
    ASSERT_TRUE(key.has_value());
    const auto public_bytes = key->public_key().as_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(public_bytes.begin(), public_bytes.end()), from_hex(v.public_key));
    const auto message = from_hex(v.message);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared, not just whether
    // they verify.
    EXPECT_EQ(key->sign(message), from_hex(v.signature));

    const auto verifier = SigningPublicKey::from_bytes(from_hex(v.public_key));
    ASSERT_TRUE(verifier.has_value());
    EXPECT_TRUE(verifier->verify(message, from_hex(v.signature)).ok());

    auto tampered = from_hex(v.signature);
    // Byte 5 lies in R, the first 32 bytes. The length stays 64, so the refusal has to come from
    // the check itself.
    tampered[5] ^= 0x01;
    const auto refused = verifier->verify(message, tampered);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<Error::Ed25519>());
  }
}

// Each thread makes its keys with a context of its own, and a key made on one thread verifies
// on another; a key verifies its own vector's signature and no other's.
TEST(Ed25519, KeysMadeOnManyThreadsVerifyOnAny) {
  std::vector<SigningPublicKey> made_elsewhere;
  // Joined at once, so the thread that made these keys has ended before another thread uses them,
  // and the vector is no longer written when the workers read it.
  std::thread([&] {
    for (const auto& v : kRfc8032) made_elsewhere.push_back(*SigningPublicKey::from_bytes(from_hex(v.public_key)));
  }).join();
  // One counter per worker. Each thread writes only its own int, so no lock is needed; they are
  // read after the joins.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t k = 0; k < std::size(kRfc8032); ++k) {
          // Odd rounds use the full check at construction and even rounds the deferred one, 25 of
          // each per thread.
          const auto key = round % 2 ? SigningPublicKey::from_bytes(from_hex(kRfc8032[k].public_key))
                                     : SigningPublicKey::from_bytes_checked_by_verify(from_hex(kRfc8032[k].public_key));
          for (std::size_t s = 0; s < std::size(kRfc8032); ++s) {
            const auto message = from_hex(kRfc8032[s].message);
            const auto signature = from_hex(kRfc8032[s].signature);
            // Of the nine key and signature pairs only the three with k == s may verify. A missing
            // key counts as a failure before it can be dereferenced.
            if (!key || key->verify(message, signature).ok() != (k == s)) ++failures[t];
            if (made_elsewhere[k].verify(message, signature).ok() != (k == s)) ++failures[t];
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

TEST(Ed25519, KeyConstructionAndLengths) {
  EXPECT_FALSE(SigningPrivateKey::from_bytes(std::vector<std::uint8_t>(31, 1)).has_value());
  EXPECT_FALSE(SigningPrivateKey::from_bytes(std::vector<std::uint8_t>(33, 1)).has_value());

  const auto key = SigningPrivateKey::random();
  // Two random keys must not share a seed; equal seeds would mean the generator repeats itself.
  EXPECT_NE(key.seed(), SigningPrivateKey::random().seed());
  EXPECT_EQ(key.public_key().kind(), SigningPublicKey::Kind::Ed25519);
  EXPECT_EQ(key.public_key().signature_len(), 64u);

  const auto empty_signature = key.sign({});
  ASSERT_EQ(empty_signature.size(), 64u);
  EXPECT_TRUE(key.public_key().verify({}, empty_signature).ok());

  // Wrong signature lengths are invalid data, not a failed check.
  const auto message = bytes_of("message");
  auto signature = key.sign(message);
  for (const std::size_t len : {std::size_t{63}, std::size_t{65}, std::size_t{0}}) {
    // Resizes the same vector in turn: 64 to 63 drops the last byte, 63 to 65 appends zeros, then
    // 0 empties it. Only the length matters, as it must be refused before any curve arithmetic.
    signature.resize(len, 0);
    const auto refused = key.public_key().verify(message, signature);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error(Error::InvalidData{}));
  }
}

// Encodings are little-endian: byte 0 is the lowest byte of y, and the top bit of byte 31 is the
// sign of x. Each point must have exactly one accepted encoding, otherwise equal keys could differ
// in their bytes.
TEST(Ed25519, PublicKeyMustBeCanonicalCurvePoint) {
  std::array<std::uint8_t, 32> encoding{};
  encoding[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(SigningPublicKey::from_bytes(encoding).has_value());
  encoding[0] = 3;  // y = 3 does
  EXPECT_TRUE(SigningPublicKey::from_bytes(encoding).has_value());

  // y = p (non-canonical zero) and y = p + 1 (non-canonical identity).
  auto y_p = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // p is 2^255 - 19, so its lowest byte is 0xed; adding one gives the 0xee used below, which would
  // decode to y = 1.
  EXPECT_FALSE(SigningPublicKey::from_bytes(y_p).has_value());
  y_p[0] = 0xee;
  EXPECT_FALSE(SigningPublicKey::from_bytes(y_p).has_value());
  // x = 0 with its sign bit set.
  EXPECT_FALSE(SigningPublicKey::from_bytes(from_hex("01000000000000000000000000000000000000000000000000000000000000"
                                                     "80"))
                   .has_value());
  // One byte short: the length is checked too.
  EXPECT_FALSE(SigningPublicKey::from_bytes(std::vector<std::uint8_t>(31, 0)).has_value());
}

TEST(Ed25519, KeyCheckedByVerifyLeavesOnlyThePointToVerification) {
  // Bytes from_bytes refuses for their point are accepted here, and no signature verifies with
  // them: verification decodes the point (y = 2 has no x) and refuses small order (x = 0 with
  // its sign bit set is the identity's encoding). y at or above p is refused at once.
  const auto signer = SigningPrivateKey::random();
  const auto message = std::vector<std::uint8_t>(64, 0x33);
  const auto signature = signer.sign(message);
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;
  const auto negative_zero =
      from_hex("0100000000000000000000000000000000000000000000000000000000000080");
  // Both encodings go through the same three steps: refused by the full check, accepted by the
  // deferred one, refused when verifying.
  for (const auto& bytes : {std::vector<std::uint8_t>(off_curve.begin(), off_curve.end()), negative_zero}) {
    ASSERT_FALSE(SigningPublicKey::from_bytes(bytes).has_value());
    const auto key = SigningPublicKey::from_bytes_checked_by_verify(bytes);
    ASSERT_TRUE(key.has_value());
    const auto verified = key->verify(message, signature);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().is<Error::Ed25519>());
  }
  EXPECT_FALSE(SigningPublicKey::from_bytes_checked_by_verify(
                   from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))
                   .has_value());
  // The deferred form still checks the length at once; only the point is left for later.
  EXPECT_FALSE(SigningPublicKey::from_bytes_checked_by_verify(std::vector<std::uint8_t>(31, 0)).has_value());
  // A real key works as from_bytes makes it.
  const auto real = SigningPublicKey::from_bytes_checked_by_verify(signer.public_key().as_bytes());
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(real->verify(message, signature).ok());
  // Equality must not depend on which factory made the key.
  EXPECT_EQ(*real, signer.public_key());
}

// The canonical encodings of the eight points of order dividing 8.
const char* const kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

TEST(Ed25519, SmallOrderKeysAndRAreRefused) {
  // Relies on the identity being the first entry of the table.
  const auto identity = from_hex(kSmallOrderPoints[0]);
  std::vector<std::uint8_t> forged(identity);
  // With A the identity, [k]A is the identity whatever k is, and [0]B is too. The equation
  // therefore holds for any message, without a private key.
  forged.resize(64, 0);  // R = identity, S = 0: [0]B - [k]A = R for A = identity
  const auto message = bytes_of("forged");

  // Without the extra checks the forgery passes: OpenSSL's verifier alone accepts it.
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, identity.data(), identity.size());
  ASSERT_NE(raw, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest is null because Ed25519 does its own hashing; OpenSSL then supports only the
  // one-shot EVP_DigestVerify.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw), 1);
  // 1 means accepted. This shows that the refusals below do not come from OpenSSL's own equation
  // check.
  EXPECT_EQ(EVP_DigestVerify(ctx, forged.data(), forged.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(raw);

  for (const char* point : kSmallOrderPoints) {
    SCOPED_TRACE(point);
    const auto key = SigningPublicKey::from_bytes(from_hex(point));
    ASSERT_TRUE(key.has_value()) << "small-order keys are accepted at construction";
    // The same forged bytes are tried under all eight points. Construction lets them through, so
    // verify is the place that has to refuse them.
    const auto refused = key->verify(message, forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<Error::Ed25519>());
  }

  // R of small order under a sound key.
  const auto signer = SigningPrivateKey::random();
  for (const char* point : kSmallOrderPoints) {
    auto signature = from_hex(point);
    // Appends S = 0 and brings the signature to 64 bytes, so the refusal is not the InvalidData of
    // a wrong length.
    signature.resize(64, 0);
    const auto refused = signer.public_key().verify(message, signature);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<Error::Ed25519>());
  }
}

TEST(Ed25519, NonCanonicalSAndRAreRefused) {
  // This vector has an empty message, which is why verify gets {} below.
  const auto& v = kRfc8032[0];
  const auto key = SigningPublicKey::from_bytes(from_hex(v.public_key));
  ASSERT_TRUE(key.has_value());
  const auto good = from_hex(v.signature);

  // S + L is the same scalar modulo L but not canonical.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto high_s = good;
  unsigned carry = 0;
  // Adds L to S byte by byte from the lowest end. The first step is 0x5f + 0xed = 0x14c: store
  // 0x4c, carry 1. The next is 0xb8 + 0xd3 + 1 = 0x18c: store 0x8c, carry 1. The top byte becomes
  // 0x0b + 0x10 = 0x1b, so the sum still fits in 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = high_s[32 + i] + order[i] + carry;
    high_s[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  auto refused = key->verify({}, high_s);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<Error::Ed25519>());

  // R with y >= p.
  auto bad_r = good;
  // With the sign bit set aside, y is 2^255 - 1, which is above p.
  std::fill(bad_r.begin(), bad_r.begin() + 32, 0xff);
  refused = key->verify({}, bad_r);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<Error::Ed25519>());
  // rfind with position 0 tests only the start of the text, so this is a prefix check.
  EXPECT_EQ(refused.error().to_string().rfind("ed25519 error: ", 0), 0u);
}

// In ECDSA both s and n - s are valid for the same r, so a signature with s in the upper half must
// verify as it stands. Requiring the lower half would break this.
TEST(P256, VerifiesIndependentSignatureWithHighS) {
  const auto key = SigningPublicKey::p256(from_hex(signing_vectors::kP256Key));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind(), SigningPublicKey::Kind::P256);
  EXPECT_EQ(key->signature_len(), 64u);
  const auto as_bytes = key->as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(as_bytes.begin(), as_bytes.end()), from_hex(signing_vectors::kP256Key));

  const auto message = bytes_of(signing_vectors::kMessage);
  const auto signature = from_hex(signing_vectors::kP256HighSSignature);
  EXPECT_TRUE(key->verify(message, signature).ok());

  auto other_message = message;
  other_message.back() ^= 1;
  // A signature that does not match gives InvalidData here, not the Error::Ed25519 of the Ed25519
  // tests.
  EXPECT_EQ(key->verify(other_message, signature).error(), Error(Error::InvalidData{}));
}

TEST(P256, OutOfRangeAndMalformedInputs) {
  const auto key = SigningPublicKey::p256(from_hex(signing_vectors::kP256Key));
  ASSERT_TRUE(key.has_value());
  const auto message = bytes_of(signing_vectors::kMessage);
  const auto good = from_hex(signing_vectors::kP256HighSSignature);
  // The group order, big-endian. Both r and s must lie between 1 and n - 1, so n itself is the
  // smallest value too large.
  const auto n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

  auto r_zero = good;
  std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
  auto s_is_n = good;
  // The signature is r in bytes 0 to 31 and s in bytes 32 to 63, so this replaces only s.
  std::copy(n.begin(), n.end(), s_is_n.begin() + 32);
  auto r_is_n = good;
  std::copy(n.begin(), n.end(), r_is_n.begin());
  auto short_sig = good;
  short_sig.pop_back();
  for (const auto& signature : {r_zero, s_is_n, r_is_n, short_sig}) {
    const auto refused = key->verify(message, signature);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error(Error::InvalidData{}));
  }

  auto off_curve = from_hex(signing_vectors::kP256Key);
  // The length stays right, so the refusal must come from checking the point, not the size.
  off_curve.back() ^= 1;
  EXPECT_FALSE(SigningPublicKey::p256(off_curve).has_value());
  // Right length again, but (0, 0) does not satisfy the curve equation; the next line has the
  // wrong length.
  EXPECT_FALSE(SigningPublicKey::p256(std::vector<std::uint8_t>(64, 0)).has_value());
  EXPECT_FALSE(SigningPublicKey::p256(std::vector<std::uint8_t>(63, 1)).has_value());
}

// The signature is r then s, 20 bytes each. The 40 bytes are a minimum here: longer input is
// accepted, where Ed25519 refuses 65 bytes.
TEST(DsaSha1, VerifiesIndependentSignature) {
  const auto key = SigningPublicKey::dsa_sha1(from_hex(signing_vectors::kDsaKey));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind(), SigningPublicKey::Kind::DsaSha1);
  EXPECT_EQ(key->signature_len(), 40u);
  const auto message = bytes_of(signing_vectors::kMessage);
  const auto signature = from_hex(signing_vectors::kDsaSignature);
  EXPECT_TRUE(key->verify(message, signature).ok());

  // Bytes after the 40-byte signature are not read.
  auto longer = signature;
  longer.push_back(0xaa);
  EXPECT_TRUE(key->verify(message, longer).ok());

  auto shorter = signature;
  shorter.pop_back();
  EXPECT_EQ(key->verify(message, shorter).error(), Error(Error::InvalidData{}));

  auto wrong = signature;
  // Byte 39 is the last byte of s.
  wrong[39] ^= 1;
  EXPECT_EQ(key->verify(message, wrong).error(), Error(Error::InvalidData{}));

  // r = q is out of range.
  auto r_is_q = signature;
  const auto q = from_hex("a5dfc28fef4ca1e286744cd8eed9d29d684046b7");
  // Overwrites r, the first 20 bytes, with the 20-byte q; valid values run from 1 to q - 1.
  std::copy(q.begin(), q.end(), r_is_q.begin());
  EXPECT_EQ(key->verify(message, r_is_q).error(), Error(Error::InvalidData{}));
  auto s_zero = signature;
  std::fill(s_zero.begin() + 20, s_zero.end(), 0);
  EXPECT_EQ(key->verify(message, s_zero).error(), Error(Error::InvalidData{}));
}

// A big integer has no leading zeros. Here the first five of 128 bytes are zero, leaving 123
// significant ones, so as_bytes must return the full width for the key to round-trip.
TEST(DsaSha1, KeyBytesKeepLeadingZeros) {
  std::vector<std::uint8_t> y(128, 0);
  y[5] = 0x12;
  y[127] = 0x34;
  const auto key = SigningPublicKey::dsa_sha1(y);
  ASSERT_TRUE(key.has_value());
  const auto as_bytes = key->as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(as_bytes.begin(), as_bytes.end()), y);

  // One byte more than the 128 accepted above, with no leading zero that could be dropped.
  std::vector<std::uint8_t> too_big(129, 0xff);
  EXPECT_FALSE(SigningPublicKey::dsa_sha1(too_big).has_value());
}

}  // namespace
