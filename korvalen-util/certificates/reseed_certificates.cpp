/*
 * Builds the signer table once, on the first call even under concurrent callers, and shares it.
 */
#include "korvalen-util/certificates/reseed_certificates.hpp"

namespace korvalen_util::certificates {

const SignerTable& LazyReseedCertificates::get() const {
  static const SignerTable table = SignerTable::from_certificates(builtin_certificates());
  return table;
}

}  // namespace korvalen_util::certificates
