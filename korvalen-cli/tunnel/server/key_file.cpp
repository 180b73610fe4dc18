#include "korvalen-cli/tunnel/server/key_file.hpp"

#include <cerrno>
#include <span>

#include "korvalen-cli/config/atomic_write.hpp"
#include "korvalen-cli/config/read_file.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/primitives/destination.hpp"

namespace korvalen_cli::tunnel::server {

namespace fs = std::filesystem;

fs::path key_file_path(const fs::path& base_path, const std::string& destination_path) {
  // operator/ keeps an absolute right-hand side alone and puts one separator otherwise.
  return base_path / destination_path;
}

std::optional<std::string> checked_key_text(std::string_view file_text) {
  if (!file_text.empty() && file_text.back() == '\n') file_text.remove_suffix(1);
  // Decoding refuses anything outside the alphabet, so no white space or byte of another
  // encoding gets through.
  auto bytes = korvalen_core::crypto::base64_decode(file_text);
  if (!bytes) return std::nullopt;
  auto destination = korvalen_core::primitives::Destination::parse(*bytes);
  const bool whole = destination && destination->rest.size() == 2 * kPrivateKeyLen;
  // The decoded bytes end with the private keys.
  korvalen_core::crypto::wipe(*bytes);
  if (!whole) return std::nullopt;
  return std::string(file_text);
}

KeyFileRead read_key_file(const fs::path& path) {
  auto read = config::read_whole_file(path, kMaxKeyFileSize);
  if (!read.ok()) {
    if (read.error() == ENOENT) return KeyMissing{};
    return KeyUnreadable{read.error()};
  }
  auto key = checked_key_text(read.value());
  if (!key) return KeyInvalid{};
  return KeyLoaded{std::move(*key)};
}

korvalen_base::result::Result<korvalen_base::result::Ok, config::CliError> write_key_file(const fs::path& path,
                                                                                          std::string_view key) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(key.data());
  return config::write_atomically(path, std::span<const std::uint8_t>(data, key.size()), 0600, true);
}

}  // namespace korvalen_cli::tunnel::server
