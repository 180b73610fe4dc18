/*
 * Creates, loads and regenerates the router's secret key files. A create function draws random
 * bytes and returns them only after the file has been written, so a key in use is also on disk.
 * The load-or-create functions share one template that reads a fixed number of bytes and
 * regenerates a file that is absent or too short, while other failures go back to the caller.
 * Files with two parts are handled as one flat buffer and split at byte 32.
 */
#include "korvalen-cli/config/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "korvalen-cli/config/atomic_write.hpp"
#include "korvalen-cli/config/owned_fd.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::config {
namespace {

namespace fs = std::filesystem;
using korvalen_core::err;
using korvalen_core::crypto::wipe;

constexpr std::string_view kTarget = "korvalen";

Result<korvalen_core::Ok, CliError> fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes reports success only as 1; both 0 and -1 are failures, so a plain truth test would
  // accept -1. The buffers used here are at most 64 bytes, so the size fits an int.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return err(CliError::custom("operating system random source failed"));
  }
  return korvalen_core::Ok{};
}

using Fd = OwnedFd;

Result<korvalen_core::Ok, CliError> write_key_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto written = write_atomically(path, bytes, 0600, true);
  if (!written) return err(std::move(written).error().within(fmt::format("cannot write key file {}", path.string())));
  return written;
}

// The kind decides what load_or_create does next. Missing regenerates at once and TooShort moves
// the file aside first. Other never regenerates, because an intact key may sit behind something
// like a permission error.
enum class LoadFailure { Missing, TooShort, Other };

struct LoadError {
  LoadFailure kind;
  CliError error;
};

// Reads exactly the first N bytes of the file; later bytes are ignored.
template <std::size_t N>
Result<SecretBytes<N>, LoadError> read_key_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once because errno is needed twice and later calls may change it.
    const int e = errno;
    return err(LoadError{e == ENOENT ? LoadFailure::Missing : LoadFailure::Other, CliError::io_from_errno(e)});
  }
  struct stat info {};
  // The mask covers all permission bits for group and others: mode 0644 leaves 044 and warns, 0600
  // leaves 0. This only warns, and loading goes on. Asking the open descriptor ensures the mode
  // belongs to the file being read.
  if (::fstat(fd.get(), &info) == 0 && (info.st_mode & 077) != 0) {
    KLOG_WARN(kTarget, "key file can be read by other users", KV("path", path.string()),
              KV("mode", fmt::format("{:o}", info.st_mode & 0777)));
  }
  SecretBytes<N> out;
  std::size_t got = 0;
  // read may deliver less than asked for. With N = 48 and 20 bytes received, the next call asks
  // for 28 at offset 20. An interrupted call is repeated, and 0 means the file ended early.
  while (got < N) {
    const ssize_t n = ::read(fd.get(), out.data() + got, N - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(LoadError{LoadFailure::Other, CliError::io_from_errno(errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < N) {
    return err(LoadError{LoadFailure::TooShort,
                         CliError::custom(fmt::format("key file holds {} of {} bytes", got, N))});
  }
  return out;
}

// Callers pick N to match the file's full length. The return type comes from `create`, so its
// result must be able to hold a SecretBytes<N> for the loaded value to be returned as well.
template <std::size_t N, class Create>
auto load_or_create(const fs::path& base, std::string_view file, std::string_view what, Create create)
    -> decltype(create(base)) {
  const fs::path path = base / file;
  auto loaded = read_key_file<N>(path);
  if (loaded) return std::move(loaded).value();
  LoadError failure = std::move(loaded).error();
  if (failure.kind == LoadFailure::Other) {
    KLOG_ERROR(kTarget, fmt::format("failed to load {}", what), KV("path", path.string()),
               KV("error", failure.error.debug_text()));
    return err(std::move(failure.error).within(fmt::format("cannot read key file {}", path.string())));
  }
  std::string moved_to;
  if (failure.kind == LoadFailure::TooShort) {
    // Must come before create, which writes to this same path and would replace the short file.
    auto moved = move_aside(path);
    if (!moved) return err(std::move(moved).error().within(fmt::format("cannot move aside key file {}", path.string())));
    moved_to = moved->string();
  }
  // For a missing file moved_to is empty, as there was nothing to move.
  KLOG_WARN(kTarget, fmt::format("failed to load {}, regenerating", what), KV("error", failure.error.debug_text()),
            KV("moved_to", moved_to));
  return create(base);
}

}  // namespace

Result<SecretBytes<32>, CliError> create_static_key(const fs::path& base) {
  SecretBytes<32> key;
  if (auto r = fill_random(key.span()); !r) return err(std::move(r).error());
  if (auto r = write_key_file(base / "static.key", key.span()); !r) return err(std::move(r).error());
  return key;
}

Result<SecretBytes<32>, CliError> create_signing_key(const fs::path& base) {
  SecretBytes<32> seed;
  if (auto r = fill_random(seed.span()); !r) return err(std::move(r).error());
  if (auto r = write_key_file(base / "signing.key", seed.span()); !r) return err(std::move(r).error());
  return seed;
}

Result<Ntcp2Keys, CliError> create_ntcp2_keys(const fs::path& base) {
  // Drawn and written as one block: bytes 0 to 31 are the key and 32 to 47 the IV.
  SecretBytes<48> bytes;
  if (auto r = fill_random(bytes.span()); !r) return err(std::move(r).error());
  if (auto r = write_key_file(base / "ntcp2.keys", bytes.span()); !r) return err(std::move(r).error());
  return Ntcp2Keys{SecretBytes<32>(bytes.span().first<32>()), SecretBytes<16>(bytes.span().subspan<32, 16>())};
}

Result<Ssu2Keys, CliError> create_ssu2_keys(const fs::path& base) {
  SecretBytes<64> bytes;
  if (auto r = fill_random(bytes.span()); !r) return err(std::move(r).error());
  if (auto r = write_key_file(base / "ssu2.keys", bytes.span()); !r) return err(std::move(r).error());
  return Ssu2Keys{SecretBytes<32>(bytes.span().first<32>()), SecretBytes<32>(bytes.span().subspan<32, 32>())};
}

// Only reads: unlike the load_or_create functions it neither moves nor generates a file.
Result<SecretBytes<32>, CliError> load_key(const fs::path& base, std::string_view name) {
  auto loaded = read_key_file<32>(base / fmt::format("{}.key", name));
  if (!loaded) {
    auto failure = std::move(loaded).error();
    // The short-file error is a Custom one, so it is turned into an I/O error here to give callers
    // a single kind of failure.
    if (failure.kind == LoadFailure::TooShort) return err(CliError::io_from_errno(EIO));
    return err(std::move(failure.error));
  }
  return std::move(loaded).value();
}

Result<SecretBytes<32>, CliError> load_or_create_static_key(const fs::path& base) {
  return load_or_create<32>(base, "static.key", "static key", create_static_key);
}

Result<SecretBytes<32>, CliError> load_or_create_signing_key(const fs::path& base) {
  return load_or_create<32>(base, "signing.key", "signing key", create_signing_key);
}

Result<Ntcp2Keys, CliError> load_or_create_ntcp2_keys(const fs::path& base) {
  const auto create = [](const fs::path& b) { return create_ntcp2_keys(b); };
  // The template works on the flat 48 bytes of the file, while create returns split keys, so the
  // lambda joins them again after the file has been written.
  auto bytes = load_or_create<48>(base, "ntcp2.keys", "ntcp2 keys",
                                  [&](const fs::path& b) -> Result<SecretBytes<48>, CliError> {
                                    auto keys = create(b);
                                    if (!keys) return err(std::move(keys).error());
                                    SecretBytes<48> out;
                                    // These offsets must match the layout create_ntcp2_keys wrote.
                                    // Otherwise the start that generates the keys would use
                                    // different ones from the next start, which reads them from
                                    // the file.
                                    std::copy_n(keys->key.data(), 32, out.data());
                                    std::copy_n(keys->iv.data(), 16, out.data() + 32);
                                    return out;
                                  });
  if (!bytes) return err(std::move(bytes).error());
  return Ntcp2Keys{SecretBytes<32>(bytes->span().first<32>()), SecretBytes<16>(bytes->span().subspan<32, 16>())};
}

Result<Ssu2Keys, CliError> load_or_create_ssu2_keys(const fs::path& base) {
  auto bytes = load_or_create<64>(base, "ssu2.keys", "ssu2 keys",
                                  [](const fs::path& b) -> Result<SecretBytes<64>, CliError> {
                                    auto keys = create_ssu2_keys(b);
                                    if (!keys) return err(std::move(keys).error());
                                    SecretBytes<64> out;
                                    // Same order as in the file. Both halves are 32 bytes of the
                                    // same type, so the compiler would not notice a swap.
                                    std::copy_n(keys->static_key.data(), 32, out.data());
                                    std::copy_n(keys->intro_key.data(), 32, out.data() + 32);
                                    return out;
                                  });
  if (!bytes) return err(std::move(bytes).error());
  return Ssu2Keys{SecretBytes<32>(bytes->span().first<32>()), SecretBytes<32>(bytes->span().subspan<32, 32>())};
}

}  // namespace korvalen_cli::config
