/*
 * Hands out default-constructed reseeder settings. When KORVALEN_TEST_HOOKS is defined, two
 * environment variables can replace the CA file and the signer table, the latter built from a
 * directory of certificates; otherwise neither variable is read.
 */
#include "korvalen-cli/startup/reseeder_settings.hpp"

#ifdef KORVALEN_TEST_HOOKS
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "korvalen-runtime/certificates/signer_table.hpp"
#endif

namespace korvalen_cli::startup {

#ifdef KORVALEN_TEST_HOOKS
namespace {

// Every <signer id>.crt of the directory, as the built-in table would hold them.
std::shared_ptr<const korvalen_runtime::certificates::SignerTable> signers_from(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::vector<std::string> pems;
  std::error_code ec;
  // The error-code form of the constructor yields an empty range for a directory that cannot be
  // opened, so the table is then made from no certificates instead of an exception being thrown.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    names.push_back(entry.path().filename().string());
    pems.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Records are made only once both vectors have stopped growing, so no reallocation can move a
  // string after its record was built.
  std::vector<korvalen_runtime::certificates::BuiltinCertificate> certificates;
  for (std::size_t i = 0; i < names.size(); ++i) certificates.push_back({names[i], pems[i]});
  return std::make_shared<const korvalen_runtime::certificates::SignerTable>(
      korvalen_runtime::certificates::SignerTable::from_certificates(certificates));
}

}  // namespace
#endif

korvalen_runtime::reseeder::ReseederSettings reseeder_settings() {
  korvalen_runtime::reseeder::ReseederSettings settings;
#ifdef KORVALEN_TEST_HOOKS
  if (const char* ca_file = std::getenv("KORVALEN_TEST_RESEED_CA_FILE")) settings.ca_file = ca_file;
  if (const char* dir = std::getenv("KORVALEN_TEST_RESEED_SIGNERS_DIR")) settings.signers = signers_from(dir);
#endif
  return settings;
}

}  // namespace korvalen_cli::startup
