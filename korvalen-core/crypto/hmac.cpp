// The low-level SHA-256 interface is the only OpenSSL one whose state can be copied without a
// heap allocation, which is what makes a reusable keyed state cheap.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "korvalen-core/crypto/hmac.hpp"

#include <cstring>

#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_core::crypto {

namespace {

constexpr std::size_t kBlock = 64;

// Clears the whole context, since the hash words and the buffered input both depend on the key.
void cleanse(SHA256_CTX& ctx) noexcept { OPENSSL_cleanse(&ctx, sizeof ctx); }

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) noexcept { rekey(key); }

HmacSha256::~HmacSha256() {
  cleanse(inner_keyed_);
  cleanse(outer_keyed_);
  cleanse(running_);
}

void HmacSha256::rekey(std::span<const std::uint8_t> key) noexcept {
  std::uint8_t block[kBlock] = {};
  // Brings the key to exactly one block. A 20-byte key is followed by 44 zeros, a 64-byte key is
  // used as it is, and a 100-byte key becomes its 32-byte digest plus 32 zeros. An empty key
  // leaves the block zero and skips memcpy, whose source might be null.
  if (key.size() > kBlock) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  // Each padded key fills one whole 64-byte block, so the hash compresses it at once and the saved
  // context never needs the key again.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&inner_keyed_);
  SHA256_Update(&inner_keyed_, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&outer_keyed_);
  SHA256_Update(&outer_keyed_, pad, kBlock);
  wipe(block);
  wipe(pad);
  // Leaves the object ready for update(); this has to follow the building of inner_keyed_.
  running_ = inner_keyed_;
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) noexcept {
  if (!data.empty()) SHA256_Update(&running_, data.data(), data.size());
  return *this;
}

void HmacSha256::finalize(std::span<std::uint8_t, 32> out) noexcept {
  std::uint8_t inner[32];
  SHA256_Final(inner, &running_);
  // Works on a copy, so that outer_keyed_ still holds just the key for the next MAC.
  SHA256_CTX outer = outer_keyed_;
  SHA256_Update(&outer, inner, sizeof inner);
  SHA256_Final(out.data(), &outer);
  wipe(inner);
  cleanse(outer);
  // A finished context cannot take more input until it is set up again, and this copy does that.
  running_ = inner_keyed_;
}

Sha256Digest HmacSha256::finalize() noexcept {
  Sha256Digest out;
  finalize(std::span<std::uint8_t, 32>(out));
  return out;
}

void HmacSha256::mac(std::initializer_list<std::span<const std::uint8_t>> pieces,
                     std::span<std::uint8_t, 32> out) noexcept {
  // Drops input left by update() calls that were not finalized, so the result covers the pieces
  // alone.
  running_ = inner_keyed_;
  for (auto piece : pieces) update(piece);
  finalize(out);
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 32> out) noexcept {
  HmacSha256 mac(key);
  mac.update(data).finalize(out);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) noexcept {
  Sha256Digest out;
  hmac_sha256(key, data, std::span<std::uint8_t, 32>(out));
  return out;
}

}  // namespace korvalen_core::crypto
