/*
 * Builds the signer table from the built-in certificates in a function-local static, which C++
 * initialises once.
 */
#include "korvalen-runtime/certificates/reseed_certificates.hpp"

namespace korvalen_runtime::certificates {

const SignerTable& LazyReseedCertificates::get() const {
  static const SignerTable table = SignerTable::from_certificates(builtin_certificates());
  return table;
}

}  // namespace korvalen_runtime::certificates
