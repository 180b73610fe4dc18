#pragma once
// Test-only: writes SU3 files, signed by a TestSigner or with a given signature.

#include <cstdint>
#include <string>
#include <vector>

#include "korvalen-runtime/su3/testing/test_signer.hpp"

namespace korvalen_runtime::su3::testing {

struct Su3Fields {
  std::uint16_t signature_type = 6;
  std::uint8_t file_type = 0;     // Zip
  std::uint8_t content_type = 3;  // ReseedData
  std::string version = "1700000000";
  std::string signer_id = "test@reseed.example";
  std::vector<std::uint8_t> content;
};

// Every byte up to the end of the content, for a signature of `signature_length` bytes.
std::vector<std::uint8_t> write_su3_signed_part(const Su3Fields& fields, std::uint16_t signature_length);

// The whole file with the signer's signature appended.
std::vector<std::uint8_t> write_su3(const Su3Fields& fields, const TestSigner& signer);

}  // namespace korvalen_runtime::su3::testing
