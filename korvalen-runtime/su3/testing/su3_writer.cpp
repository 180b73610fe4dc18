/*
 * Lays out an SU3 header with big-endian numbers, appends version, signer id and content, and
 * signs the result. The signature's length sits inside the signed bytes, so write_su3 asks the
 * signer for its size before signing.
 */
#include "korvalen-runtime/su3/testing/su3_writer.hpp"

namespace korvalen_runtime::su3::testing {

std::vector<std::uint8_t> write_su3_signed_part(const Su3Fields& fields, std::uint16_t signature_length) {
  std::vector<std::uint8_t> out = {'I', '2', 'P', 's', 'u', '3', 0, 0};
  out.push_back(static_cast<std::uint8_t>(fields.signature_type >> 8));
  out.push_back(static_cast<std::uint8_t>(fields.signature_type));
  out.push_back(static_cast<std::uint8_t>(signature_length >> 8));
  out.push_back(static_cast<std::uint8_t>(signature_length));
  out.push_back(0);
  // Version and signer id get one length byte here, so they must stay within 255 bytes.
  out.push_back(static_cast<std::uint8_t>(fields.version.size()));
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(fields.signer_id.size()));
  const std::uint64_t content_length = fields.content.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(content_length >> shift));
  out.push_back(0);
  out.push_back(fields.file_type);
  out.push_back(0);
  out.push_back(fields.content_type);
  // Zero-fills the 28 bytes written so far to the fixed 40; with the default fields the version
  // then starts at 40 and the signer id at 50.
  out.resize(40, 0);
  out.insert(out.end(), fields.version.begin(), fields.version.end());
  out.insert(out.end(), fields.signer_id.begin(), fields.signer_id.end());
  out.insert(out.end(), fields.content.begin(), fields.content.end());
  return out;
}

std::vector<std::uint8_t> write_su3(const Su3Fields& fields, const TestSigner& signer) {
  auto out = write_su3_signed_part(fields, static_cast<std::uint16_t>(signer.signature_size()));
  const auto signature = signer.sign_sha512(out);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

}  // namespace korvalen_runtime::su3::testing
