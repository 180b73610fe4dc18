#pragma once
// Signer id (the text a reseed operator writes into its SU3 bundles) to that signer's RSA key.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "korvalen-runtime/certificates/builtin_certificates.hpp"
#include "korvalen-runtime/certificates/rsa_public_key.hpp"

namespace korvalen_runtime::certificates {

class SignerTable {
 public:
  // Entries whose file name does not end in ".crt", whose certificate does not parse or whose key
  // is not an acceptable RSA key are left out; a later entry for the same signer replaces an
  // earlier one.
  static SignerTable from_certificates(std::span<const BuiltinCertificate> certificates);

  const RsaPublicKey* find(std::string_view signer_id) const;
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::map<std::string, RsaPublicKey, std::less<>> keys_;
};

}  // namespace korvalen_runtime::certificates
