#pragma once
// The four key files of the base directory: static.key and signing.key (32 bytes each),
// ntcp2.keys (static key and IV, 48 bytes) and ssu2.keys (static key and intro key, 64 bytes).
// Files are written atomically with owner-only permissions.

#include <filesystem>
#include <string_view>

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::config {

using korvalen_core::Result;
using korvalen_core::crypto::SecretBytes;

struct Ntcp2Keys {
  SecretBytes<32> key;
  SecretBytes<16> iv;
};

struct Ssu2Keys {
  SecretBytes<32> static_key;
  SecretBytes<32> intro_key;
};

// Generate fresh material, write it to its file (replacing any old one) and return it.
Result<SecretBytes<32>, CliError> create_static_key(const std::filesystem::path& base);
Result<SecretBytes<32>, CliError> create_signing_key(const std::filesystem::path& base);
Result<Ntcp2Keys, CliError> create_ntcp2_keys(const std::filesystem::path& base);
Result<Ssu2Keys, CliError> create_ssu2_keys(const std::filesystem::path& base);

// The first 32 bytes of "<name>.key" ("static" or "signing"); missing, short or unreadable is Io.
Result<SecretBytes<32>, CliError> load_key(const std::filesystem::path& base, std::string_view name);

// Later runs: load each key file; a missing or too short file is moved aside (when present) and
// generated anew with a WARN; any other failure is returned and ends start-up.
Result<SecretBytes<32>, CliError> load_or_create_static_key(const std::filesystem::path& base);
Result<SecretBytes<32>, CliError> load_or_create_signing_key(const std::filesystem::path& base);
Result<Ntcp2Keys, CliError> load_or_create_ntcp2_keys(const std::filesystem::path& base);
Result<Ssu2Keys, CliError> load_or_create_ssu2_keys(const std::filesystem::path& base);

}  // namespace korvalen_cli::config
