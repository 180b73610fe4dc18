#pragma once
// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and a 64-bit nonce counter that every
// operation advances. The 12-byte nonce is four zero bytes, then the counter little-endian. The
// largest counter ever used is 2^64 - 2: at 2^64 - 1 every call fails with NonceOverflow.
//
// Operations allocate nothing beyond the vectors they are documented to return. The cipher
// contexts are per thread (a few each) and remember their key: an operation whose key one of
// them already holds only sets the nonce. Each cipher object carries a number of its own (kept
// by its copies, whose key is the same), so that a context last used by the same object is
// found without comparing keys.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"

namespace korvalen_core::crypto::chachapoly {

inline constexpr std::size_t kTagSize = 16;
using Tag = std::array<std::uint8_t, kTagSize>;

namespace detail {

// The RFC 8439 AEAD over `data` in place with a caller-chosen 12-byte nonce; false if the
// primitive refuses the lengths.
bool aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
               std::span<const std::uint8_t> ad, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagSize> tag) noexcept;

}  // namespace detail

class ChaChaPoly {
 public:
  explicit ChaChaPoly(std::span<const std::uint8_t, 32> key) noexcept : key_(key), key_id_(next_key_id()), counter_(0) {}
  static ChaChaPoly with_nonce(std::span<const std::uint8_t, 32> key, std::uint64_t counter) noexcept {
    ChaChaPoly cipher(key);
    cipher.counter_ = counter;
    return cipher;
  }

  // Ciphertext followed by the tag; no associated data.
  ErrorOr<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext) noexcept;
  // Ciphertext followed by the tag, taken over; returns the plaintext in the same storage.
  ErrorOr<std::vector<std::uint8_t>> decrypt(std::vector<std::uint8_t> ciphertext) noexcept;

  // Encrypts `buffer` in place and appends the tag.
  Result<void, Error> encrypt_with_ad(std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buffer) noexcept;
  // Encrypts `buffer` in place and returns the tag.
  ErrorOr<Tag> encrypt_with_ad_detached(std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) noexcept;
  // One message under one nonce: `head` encrypted in place, then `plaintext` encrypted into `out`
  // (the same length, not overlapping it), as if they were one buffer; returns the tag. Lets a
  // caller seal straight from a message into its frame without copying it there first.
  ErrorOr<Tag> encrypt_with_ad_detached_into(std::span<const std::uint8_t> ad, std::span<std::uint8_t> head,
                                             std::span<const std::uint8_t> plaintext,
                                             std::span<std::uint8_t> out) noexcept;
  // `buffer` holds ciphertext then tag. On success it holds the plaintext; on failure it is
  // exactly as it was.
  Result<void, Error> decrypt_with_ad(std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buffer) noexcept;
  // The same over caller-owned storage: on success the first buffer.size() - kTagSize bytes
  // hold the plaintext (the tag bytes are left as they were); on failure it is exactly as it was.
  Result<void, Error> decrypt_with_ad_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer) noexcept;

  std::uint64_t counter() const noexcept { return counter_; }
  // The counter the next operation uses, for a caller whose nonces are numbers of its own (a
  // packet number): one cipher object then serves every packet under its key, and the thread's
  // context that holds the key is found by the object's number.
  void set_counter(std::uint64_t counter) noexcept { counter_ = counter; }

 private:
  // Claims the next nonce, or fails once the counter is exhausted.
  Result<void, Error> next_nonce(std::array<std::uint8_t, 12>& nonce) noexcept;
  // Seals `len` bytes at `data` in place; writes the tag.
  Result<void, Error> seal(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                           std::uint8_t* tag) noexcept;
  // Opens `len` bytes at `data` in place against `tag`; restores them when the tag fails.
  Result<void, Error> open(std::span<const std::uint8_t> ad, std::uint8_t* data, std::size_t len,
                           const std::uint8_t* tag) noexcept;

  // A number never given to another key: the next of a process-wide count.
  static std::uint64_t next_key_id() noexcept;

  SecretBytes<32> key_;
  std::uint64_t key_id_;
  std::uint64_t counter_;
};

}  // namespace korvalen_core::crypto::chachapoly
