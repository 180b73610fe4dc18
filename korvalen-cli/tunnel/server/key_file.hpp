#pragma once
// The destination key file of a server tunnel: the private key text the SAM bridge gave out
// (I2P base64 of a destination followed by its X25519 and Ed25519 private keys), stored with no
// line ending. Losing the file loses the service's address, so only a file that does not exist
// is ever replaced by a new destination; one that cannot be read, or holds anything but a key,
// is left as it is and its tunnel is not started.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "korvalen-base/result/result.hpp"
#include "korvalen-cli/config/cli_error.hpp"

namespace korvalen_cli::tunnel::server {

// Larger files are not keys; the limit only bounds the read.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;
// Each of the two private keys after the destination.
inline constexpr std::size_t kPrivateKeyLen = 32;

// The base directory joined with `destination_path`; an absolute one stands alone.
std::filesystem::path key_file_path(const std::filesystem::path& base_path, const std::string& destination_path);

// The key text as it goes into SESSION CREATE: one trailing line feed removed, then I2P base64 of
// a whole destination followed by exactly its two 32-byte private keys. Nothing otherwise.
std::optional<std::string> checked_key_text(std::string_view file_text);

struct KeyLoaded {
  std::string key;
};
struct KeyMissing {};
struct KeyUnreadable {
  int error;  // errno of the failed open or read
};
struct KeyInvalid {};
using KeyFileRead = std::variant<KeyLoaded, KeyMissing, KeyUnreadable, KeyInvalid>;

// Reads and checks the file; blocking.
KeyFileRead read_key_file(const std::filesystem::path& path);

// Writes the key text whole, readable and writable by the owner only, through a temporary file
// renamed over the path; the parent directory must exist. Blocking.
korvalen_base::result::Result<korvalen_base::result::Ok, config::CliError> write_key_file(
    const std::filesystem::path& path, std::string_view key);

}  // namespace korvalen_cli::tunnel::server
