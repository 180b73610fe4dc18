#pragma once
// Test-only: a generated RSA reseed signer with a self-signed certificate. Tests hand its table
// to the parser; it never enters the built-in table.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvalen-runtime/certificates/signer_table.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvalen_runtime::su3::testing {

class TestSigner {
 public:
  static TestSigner generate(int bits);
  // One RSA-4096 signer per process, generated on first use (key generation is slow).
  static const TestSigner& rsa4096();

  const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  // PKCS#1 v1.5 with SHA-512.
  std::vector<std::uint8_t> sign_sha512(std::span<const std::uint8_t> data) const;
  std::size_t signature_size() const;
  // A table holding this signer's certificate under `signer_id`.
  certificates::SignerTable table(const std::string& signer_id) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string certificate_pem_;
};

}  // namespace korvalen_runtime::su3::testing
