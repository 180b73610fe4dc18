#include "korvalen-core/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace korvalen_core::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  Sha256 hasher;
  for (auto piece : pieces) hasher.update(piece);
  return hasher.finalize();
}

Sha512Digest sha512(std::span<const std::uint8_t> data) {
  Sha512Digest out;
  SHA512(data.data(), data.size(), out.data());
  return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest out;
  SHA1(data.data(), data.size(), out.data());
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256::finalize() {
  Sha256Digest out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
  return out;
}

}  // namespace korvalen_core::crypto
