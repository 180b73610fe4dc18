/*
 * Keeps N bytes inline and overwrites them on destruction, so each copy cleans up after itself;
 * wipe() does the same for plain buffers.
 */
#pragma once
// Fixed-size secret bytes that are wiped when they die. Every private key type holds one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

namespace korvalen_core::crypto {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() noexcept { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> src) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = src[i];
  }
  // Declaring the copy operations and destructor means there is no implicit move: std::move
  // copies, and the source keeps its bytes until it is destroyed.
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  // A plain memset on dying storage could be optimised away; OPENSSL_cleanse is not.
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Constant-time comparison.
  bool operator==(const SecretBytes& other) const noexcept {
    // The time taken does not depend on where the first difference lies.
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Wipes a buffer of any size.
inline void wipe(std::span<std::uint8_t> bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace korvalen_core::crypto
