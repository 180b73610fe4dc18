#pragma once
// Retry tokens without state: a token is a MAC, under a secret drawn at start, of the address
// and port it was issued to and of the 15-second window it was issued in. A TokenRequest
// therefore costs us no memory; the SessionRequest that presents the token proves that its
// sender receives at that address, and only then is a pending handshake made for it. A token is
// good for the rest of its window and the whole next one (15 to 30 seconds), which covers the
// initiator's wait for our Retry and its SessionRequest resends.
//
// The MAC is HMAC-SHA256 over the 22 bytes address (16), port (2) and window (4), big-endian;
// the token is its first 8 bytes read big-endian, with the low bit replaced by the window's
// parity, so a check computes one MAC, not one per window the token might belong to. The keyed
// inner and outer states are kept, and the input fits one block, so a MAC costs two SHA-256
// compressions.

#include <array>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2 {

class RetryTokens {
 public:
  static constexpr std::uint32_t kWindowSecs = 15;

  explicit RetryTokens(std::span<const std::uint8_t, 32> secret) noexcept;
  // Under a secret drawn from `fill_random` (and wiped once keyed).
  explicit RetryTokens(void (*fill_random)(std::span<std::uint8_t>));
  ~RetryTokens();  // wipes the keyed states (each copy its own)
  RetryTokens(const RetryTokens&) = default;
  RetryTokens& operator=(const RetryTokens&) = default;

  // The token for a Retry to `to` at `now` (seconds since the UNIX epoch). Never 0, which in a
  // SessionRequest means that it carries none.
  std::uint64_t issue(const korvalen_base::net::SocketAddr& to, std::uint32_t now) noexcept;
  // Whether `token` was issued to `from` in the window of `now` or the one before.
  bool check(const korvalen_base::net::SocketAddr& from, std::uint64_t token, std::uint32_t now) noexcept;

  // HMAC-SHA256 of the token's input, as `issue` computes it.
  std::array<std::uint8_t, 32> mac(const korvalen_base::net::SocketAddr& address, std::uint32_t window) noexcept;

 private:
  std::uint64_t token_of(const korvalen_base::net::SocketAddr& address, std::uint32_t window) noexcept;

  SHA256_CTX inner_keyed_;
  SHA256_CTX outer_keyed_;
};

}  // namespace korvalen_core::transport::ssu2
