/*
 * Builds the lookup from signer id to RSA key out of embedded certificate files, taking each id
 * from the file name with its suffix cut off.
 */
#include "korvalen-runtime/certificates/signer_table.hpp"

namespace korvalen_runtime::certificates {

SignerTable SignerTable::from_certificates(std::span<const BuiltinCertificate> certificates) {
  constexpr std::string_view kSuffix = ".crt";
  SignerTable table;
  for (const auto& certificate : certificates) {
    // With `<=`, a file named just ".crt" is skipped too; it would otherwise be stored under an
    // empty id.
    if (certificate.file_name.size() <= kSuffix.size() || !certificate.file_name.ends_with(kSuffix)) continue;
    auto key = RsaPublicKey::from_certificate_pem(certificate.pem);
    if (!key) continue;
    std::string signer_id(certificate.file_name.substr(0, certificate.file_name.size() - kSuffix.size()));
    table.keys_.insert_or_assign(std::move(signer_id), std::move(*key));
  }
  return table;
}

const RsaPublicKey* SignerTable::find(std::string_view signer_id) const {
  auto it = keys_.find(signer_id);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace korvalen_runtime::certificates
