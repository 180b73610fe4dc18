/*
 * Extracts an RSA key from a PEM certificate through OpenSSL and checks SHA-512 signatures with
 * it. OpenSSL objects go into smart pointers with their matching free functions, so early returns
 * release them. Bad certificates yield an empty optional, while failed checks yield a text.
 */
#include "korvalen-runtime/certificates/rsa_public_key.hpp"

#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace korvalen_runtime::certificates {
namespace {

// Reports the oldest queued OpenSSL error and clears the rest, so that they do not surface in a
// later call. The fallback serves when the queue is empty.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::optional<RsaPublicKey> RsaPublicKey::from_certificate_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as a request to use strlen, so
  // the size must fit before the cast.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* key = X509_get_pubkey(cert.get());  // takes a reference
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Ownership is taken before the type and size checks so that their early returns free the key.
  std::shared_ptr<EVP_PKEY> owned(key, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  const int bits = EVP_PKEY_get_bits(key);
  if (bits <= 0 || bits > kMaxBits) return std::nullopt;
  return RsaPublicKey(std::move(owned));
}

int RsaPublicKey::bits() const noexcept { return EVP_PKEY_get_bits(key_.get()); }

korvalen_core::Result<void, std::string> RsaPublicKey::verify_sha512(std::span<const std::uint8_t> data,
                                                                     std::span<const std::uint8_t> signature) const {
  // The signature is a number: leading zero bytes carry no value, and a short encoding is
  // widened to the modulus size.
  const std::size_t modulus_size = static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
  while (signature.size() > modulus_size && signature.front() == 0) signature = signature.subspan(1);
  if (signature.size() > modulus_size) return korvalen_core::err(std::string("signature longer than the modulus"));
  // With a 256-byte modulus, a 257-byte signature with a leading zero has been cut to 256 bytes,
  // and a 255-byte one gets one zero in front.
  std::vector<std::uint8_t> padded(modulus_size - signature.size(), 0);
  padded.insert(padded.end(), signature.begin(), signature.end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // This context belongs to ctx and is freed with it.
  EVP_PKEY_CTX* pkey_ctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pkey_ctx, EVP_sha512(), nullptr, key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_ctx, RSA_PKCS1_PADDING) != 1) {
    return korvalen_core::err(openssl_error_text("cannot set up verification"));
  }
  const int verdict = EVP_DigestVerify(ctx.get(), padded.data(), padded.size(), data.data(), data.size());
  // EVP_DigestVerify can also return negative values on errors, so only exactly 1 counts as a
  // match.
  if (verdict != 1) return korvalen_core::err(openssl_error_text("signature mismatch"));
  return korvalen_core::Ok{};
}

}  // namespace korvalen_runtime::certificates
