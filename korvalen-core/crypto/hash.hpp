#pragma once
// One-shot and incremental hashes over OpenSSL: SHA-256, SHA-512, SHA-1.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace korvalen_core::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
// Hash of the concatenation of several pieces, without copying them together.
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> pieces);
Sha512Digest sha512(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::span<const std::uint8_t> data);

// Incremental SHA-256; the context is reused across update calls.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::span<const std::uint8_t> data);
  Sha256Digest finalize();

 private:
  void* ctx_;
};

}  // namespace korvalen_core::crypto
