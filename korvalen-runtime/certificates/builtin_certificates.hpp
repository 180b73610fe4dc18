#pragma once
// The reseed signer certificates compiled into the program (from signers/*.crt).

#include <span>
#include <string_view>

namespace korvalen_runtime::certificates {

struct BuiltinCertificate {
  // The signer id followed by ".crt".
  std::string_view file_name;
  // One PEM-encoded X.509 certificate.
  std::string_view pem;
};

std::span<const BuiltinCertificate> builtin_certificates() noexcept;

}  // namespace korvalen_runtime::certificates
