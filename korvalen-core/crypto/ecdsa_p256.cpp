/*
 * Builds P-256 public keys from raw coordinates and checks fixed-length ECDSA signatures through
 * OpenSSL. Construction puts the coordinates into SEC1 form and imports them, so a key object
 * exists just for points OpenSSL accepted. Verification splits the signature into r and s,
 * range-checks them, re-encodes them as DER and lets OpenSSL hash the message and check it. Every
 * failure there is reported as the same InvalidData error.
 */
#include "korvalen-core/crypto/ecdsa_p256.hpp"

#include <algorithm>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "korvalen-core/crypto/openssl_ptr.hpp"

namespace korvalen_core::crypto {

namespace {

// n, the order of the P-256 group, big endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// 1 <= value < n for a 32-byte big-endian value.
bool in_scalar_range(std::span<const std::uint8_t, 32> value) {
  if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) return false;
  // For big-endian arrays of equal length, byte order is numeric order. The comparison is strict,
  // so n itself is refused.
  return std::lexicographical_compare(value.begin(), value.end(), kOrder.begin(), kOrder.end());
}

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct OsslParamFree {
  void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct OsslParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};

}  // namespace

std::optional<P256VerifyingKey> P256VerifyingKey::from_xy(std::span<const std::uint8_t> xy) {
  if (xy.size() != kKeyLen) return std::nullopt;
  std::array<std::uint8_t, 65> sec1;
  // 0x04 marks an uncompressed point, with x in bytes 1 to 32 and y in bytes 33 to 64.
  sec1[0] = 0x04;
  std::copy(xy.begin(), xy.end(), sec1.begin() + 1);

  std::unique_ptr<OSSL_PARAM_BLD, OsslParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::nullopt;
  // The builder may refer to sec1 until the parameters are generated, so the array has to outlive
  // that call.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, sec1.data(), sec1.size()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, OsslParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  detail::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* raw = nullptr;
  // Decoding the point checks that it lies on the curve.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr) {
    return std::nullopt;
  }
  return P256VerifyingKey(sec1, detail::share_pkey(raw));
}

ErrorOr<void> P256VerifyingKey::verify(std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureLen) return err(Error(Error::InvalidData{}));
  // The exact length check above is what makes these fixed-size splits valid: r is bytes 0 to 31
  // and s bytes 32 to 63.
  const auto r_bytes = signature.first<32>();
  const auto s_bytes = signature.subspan<32, 32>();
  if (!in_scalar_range(r_bytes) || !in_scalar_range(s_bytes)) return err(Error(Error::InvalidData{}));

  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(r_bytes.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(s_bytes.data(), 32, nullptr);
  // On success the signature object takes over r and s, which must then not be freed here. On
  // failure they still belong to this function, and BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return err(Error(Error::InvalidData{}));
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects ECDSA signatures in DER. Passing a null pointer makes OpenSSL
  // allocate the buffer, which the owner below frees.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return err(Error(Error::InvalidData{}));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });

  detail::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return err(Error(Error::InvalidData{}));
  }
  // Just 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so
  // testing for nonzero would accept failures.
  if (EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) != 1) {
    return err(Error(Error::InvalidData{}));
  }
  return Ok{};
}

}  // namespace korvalen_core::crypto
