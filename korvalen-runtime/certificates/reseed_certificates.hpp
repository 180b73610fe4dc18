#pragma once
// The process-wide table of the built-in reseed signers, built once on first use.
//
//   if (auto* key = certificates::RESEED_CERTIFICATES.find(signer_id)) ...

#include <string_view>

#include "korvalen-runtime/certificates/signer_table.hpp"

namespace korvalen_runtime::certificates {

class LazyReseedCertificates {
 public:
  // Builds the table on the first call (concurrent first callers wait); the same table afterwards.
  const SignerTable& get() const;
  const RsaPublicKey* find(std::string_view signer_id) const { return get().find(signer_id); }
};

inline constexpr LazyReseedCertificates RESEED_CERTIFICATES{};

}  // namespace korvalen_runtime::certificates
