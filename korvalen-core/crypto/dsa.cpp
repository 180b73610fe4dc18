/*
 * Checks DSA signatures with plain big-number arithmetic over one fixed group. The group is parsed
 * from hex text on first use and then shared read-only by all keys. A key is built from big-endian
 * bytes and holds both the number, used for the arithmetic, and a fixed-width form, used for
 * comparison. Verification range-checks r and s, inverts s, and recomputes r from the message's
 * SHA-1 digest and the public value.
 */
#include "korvalen-core/crypto/dsa.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/openssl_ptr.hpp"

namespace korvalen_core::crypto::dsa {

namespace {

constexpr std::string_view kP =
    "9C05B2AA_960D9B97_B8931963_C9CC9E8C_3026E9B8_ED92FAD0_A69CC886_D5BF8015_"
    "FCADAE31_A0AD18FA_B3F01B00_A358DE23_7655C496_4AFAA2B3_37E96AD3_16B9FB1C_"
    "C564B5AE_C5B69A9F_F6C3E454_8707FEF8_503D91DD_8602E867_E6D35D22_35C1869C_"
    "E2479C3B_9D5401DE_04E0727F_B33D6511_285D4CF2_9538D9E3_B6051F5B_22CC1C93";
constexpr std::string_view kQ = "A5DFC28F_EF4CA1E2_86744CD8_EED9D29D_684046B7";
constexpr std::string_view kG =
    "0C1F4D27_D40093B4_29E962D7_223824E0_BBC47E7C_832A3923_6FC683AF_84889581_"
    "075FF908_2ED32353_D4374D73_01CDA1D2_3C431F46_98599DDA_02451824_FF369752_"
    "593647CC_3DDC197D_E985E43D_136CDCFC_6BD5409C_D2F45082_1142A5E6_F8EB1C3A_"
    "B5D0484B_8129FCF1_7BCE4F7F_33321C3C_B3DBB14A_905E7B2B_3E93BE47_08CBCC82";

// The group text is built into the program; failing to parse it is a defect.
BIGNUM* parse_constant(std::string_view grouped_hex) {
  std::string hex;
  for (char c : grouped_hex) {
    if (c != '_') hex.push_back(c);
  }
  BIGNUM* bn = nullptr;
  // BN_hex2bn returns how many digits it consumed, so a stray character shows up as a short count;
  // the 40 digits of kQ must give 40.
  if (BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) std::abort();
  return bn;
}

DsaGroup build_group() {
  BIGNUM* q = parse_constant(kQ);
  // BN_sub_word changes its argument in place, so it works on a duplicate and q itself stays
  // intact.
  BIGNUM* q_minus_2 = BN_dup(q);
  if (q_minus_2 == nullptr || BN_sub_word(q_minus_2, 2) != 1) std::abort();
  return DsaGroup{parse_constant(kP), q, parse_constant(kG), q_minus_2};
}

}  // namespace

const DsaGroup& dsa_group() {
  // Thread-safe one-time initialisation; the constants live for the whole process.
  static const DsaGroup group = build_group();
  return group;
}

std::optional<DsaPublicKey> DsaPublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  detail::BnPtr y(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The count ignores leading zero bytes: 130 bytes starting with two zeros pass and give the same
  // key as the last 128 alone.
  if (!y || BN_num_bytes(y.get()) > static_cast<int>(kPublicKeyLen)) return std::nullopt;
  std::array<std::uint8_t, kPublicKeyLen> fixed{};
  // Padding gives equal numbers equal bytes, which operator== depends on; a lone 0x05 becomes 127
  // zeros and then 0x05.
  if (BN_bn2binpad(y.get(), fixed.data(), static_cast<int>(fixed.size())) != static_cast<int>(kPublicKeyLen)) {
    return std::nullopt;
  }
  // Copies of the key share this one number, and the last of them frees it. The cast is there
  // because BN_free takes a non-const pointer.
  std::shared_ptr<const BIGNUM> shared(y.release(), [](const BIGNUM* bn) { BN_free(const_cast<BIGNUM*>(bn)); });
  return DsaPublicKey(std::move(shared), fixed);
}

bool DsaPublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (signature.size() < kSignatureLen) return false;
  const DsaGroup& group = dsa_group();

  detail::BnCtxPtr ctx(BN_CTX_new());
  detail::BnPtr r(BN_bin2bn(signature.data(), 20, nullptr));
  detail::BnPtr s(BN_bin2bn(signature.data() + 20, 20, nullptr));
  if (!ctx || !r || !s) return false;
  // Both values must lie in 1 to q - 1; a zero s would have no inverse.
  if (BN_is_zero(r.get()) || BN_cmp(r.get(), group.q) >= 0) return false;
  if (BN_is_zero(s.get()) || BN_cmp(s.get(), group.q) >= 0) return false;

  // w = s^(q-2) mod q, the inverse of s since q is prime.
  detail::BnPtr w(BN_new());
  // With a toy q of 11 and s = 2, 2^9 mod 11 is 6, and 2 * 6 mod 11 is 1.
  if (!w || BN_mod_exp(w.get(), s.get(), group.q_minus_2, group.q, ctx.get()) != 1) return false;

  const Sha1Digest digest = sha1(message);
  detail::BnPtr h(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  detail::BnPtr u1(BN_new()), u2(BN_new()), g_u1(BN_new()), y_u2(BN_new()), v(BN_new());
  if (!h || !u1 || !u2 || !g_u1 || !y_u2 || !v) return false;
  // The digest is as wide as q and may exceed it; the modular product takes care of the reduction.
  if (BN_mod_mul(u1.get(), h.get(), w.get(), group.q, ctx.get()) != 1) return false;
  if (BN_mod_mul(u2.get(), r.get(), w.get(), group.q, ctx.get()) != 1) return false;

  // v = ((g^u1 mod p) * (y^u2 mod p) mod p) mod q
  if (BN_mod_exp(g_u1.get(), group.g, u1.get(), group.p, ctx.get()) != 1) return false;
  if (BN_mod_exp(y_u2.get(), bi_.get(), u2.get(), group.p, ctx.get()) != 1) return false;
  if (BN_mod_mul(v.get(), g_u1.get(), y_u2.get(), group.p, ctx.get()) != 1) return false;
  // r is a value below q, so the product modulo p must be reduced once more before the two can be
  // compared.
  if (BN_nnmod(v.get(), v.get(), group.q, ctx.get()) != 1) return false;
  return BN_cmp(v.get(), r.get()) == 0;
}

}  // namespace korvalen_core::crypto::dsa
