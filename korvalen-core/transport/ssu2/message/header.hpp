#pragma once
// SSU2 packet headers and their protection.
//
// Long header (32 bytes; 64 with the sender's ephemeral key): destination id (8, little-endian),
// packet number (u32 big-endian), type, version 2, network id, flags, source id (8), token (u64
// big-endian), [ephemeral key (32)]. Short header (16 bytes): destination id, packet number, type,
// three bytes we write as 0 and ignore.
//
// Protection: bytes 0-7 are XORed with mask(first key, bytes len-24..len-13), bytes 8-15 with
// mask(second key, bytes len-12..len-1), where mask is the first 8 bytes of ChaCha20 keystream.
// The rest of a long header is XORed with the second key's keystream under the zero nonce. The
// nonces lie in the encrypted payload and its tag, which header protection never touches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvalen-core/crypto/chacha20_ietf.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-base/log/rate_limit.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kMessageTarget = "korvalen::ssu2::message";

// The ChaCha20 block counter of every header mask and of the long-header encryption. Sender and
// receiver must agree on it, so it is kept in this one place.
inline constexpr std::uint32_t kHeaderMaskBlockCounter = 0;

inline constexpr std::size_t kShortHeaderLen = 16;
inline constexpr std::size_t kLongHeaderLen = 32;
inline constexpr std::size_t kEphemeralHeaderLen = 64;
inline constexpr std::size_t kMinDatagramLen = 24;
inline constexpr std::uint8_t kProtocolVersion = 2;

using HeaderKey = std::span<const std::uint8_t, 32>;
using EphemeralKeyBytes = std::array<std::uint8_t, 32>;

enum class Ssu2MessageType : std::uint8_t {
  SessionRequest = 0,
  SessionCreated = 1,
  SessionConfirmed = 2,
  Data = 6,
  PeerTest = 7,
  Retry = 9,
  TokenRequest = 10,
  HolePunch = 11,
};

std::string_view debug(Ssu2MessageType type) noexcept;

struct HeaderKind {
  struct Retry {
    std::uint8_t net_id;
    std::uint32_t pkt_num;
    std::uint64_t token;
  };
  struct TokenRequest {
    std::uint8_t net_id;
    std::uint32_t pkt_num;
    std::uint64_t src_id;
  };
  struct SessionCreated {
    EphemeralKeyBytes ephemeral_key;
    std::uint8_t net_id;
    std::uint32_t pkt_num;
  };
  struct SessionRequest {
    EphemeralKeyBytes ephemeral_key;
    std::uint8_t net_id;
    std::uint32_t pkt_num;
    std::uint64_t token;
    std::uint64_t src_id = 0;
  };
  struct SessionConfirmed {
    std::uint32_t pkt_num;
  };
  struct Data {
    std::uint32_t pkt_num;
  };
  using Value = std::variant<Retry, TokenRequest, SessionCreated, SessionRequest, SessionConfirmed, Data>;

  Value value;

  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&value);
  }
  // "HeaderKind::Retry { net_id: 2, pkt_num: 7, token: 9 }"; ephemeral keys are not shown.
  std::string debug() const;
};

// Removes the protection of one received datagram in place. Order of use: create, dst_id,
// parse; after a failed parse, reset_key and then dst_id and parse again.
// A caller's limit on the "unsupported message type" warning, with the time on its clock; the
// lock, if any, is held while the limit is read (a limit shared between tasks).
struct UnsupportedTypeLog {
  korvalen_base::log::RateLimit* limit = nullptr;
  std::mutex* lock = nullptr;
  korvalen_base::log::RateLimit::Duration now{};
};

// The eight bytes one header mask XORs in: the start of a keystream block.
using HeaderMask = std::array<std::uint8_t, 8>;

// The masks of bytes 0-7 (under `first_key`) or 8-15 (under `second_key`) of received
// datagrams, `masks[i]` for datagram i, their keystream blocks computed four at a time; a
// datagram shorter than kMinDatagramLen (refused before its header is read) keeps the mask it had.
void first_header_masks(std::span<const std::span<const std::uint8_t>> datagrams, HeaderKey first_key,
                        std::span<HeaderMask> masks) noexcept;
void second_header_masks(std::span<const std::span<const std::uint8_t>> datagrams, HeaderKey second_key,
                         std::span<HeaderMask> masks) noexcept;

class HeaderReader {
 public:
  // NotEnoughBytes for a datagram shorter than 24 bytes; nothing is unmasked yet.
  static ErrorOr<HeaderReader> create(std::span<std::uint8_t> datagram, HeaderKey first_key) noexcept;

  // Unmasks bytes 0-7 and reads them as the destination connection id.
  std::uint64_t dst_id() noexcept;
  // The same with their mask already computed (first_header_masks, under this reader's key).
  std::uint64_t dst_id(const HeaderMask& first_mask) noexcept;

  // Puts bytes 0-15 back into their protected form (both masks of the current first key, as
  // used by a socket that read the datagram with its own intro key), then keeps `first_key`.
  void reset_key(HeaderKey first_key) noexcept;

  // Unmasks bytes 8-15 and classifies the header; long headers are decrypted in place. Any
  // datagram can read as a type we do not handle, so its warning goes through
  // `unsupported_log`, kept by the caller across datagrams and read at `now` (the caller's
  // clock); without one every such warning goes out.
  ErrorOr<HeaderKind> parse(HeaderKey second_key, korvalen_base::log::RateLimit* unsupported_log = nullptr,
                            korvalen_base::log::RateLimit::Duration now = {}) noexcept;
  ErrorOr<HeaderKind> parse(HeaderKey second_key, UnsupportedTypeLog log) noexcept;
  // The same with the mask of bytes 8-15 already computed by the caller (second_header_masks, under
  // `second_key` and this datagram's nonce), so that it can compute several together.
  ErrorOr<HeaderKind> parse(HeaderKey second_key, const HeaderMask& second_mask,
                            korvalen_base::log::RateLimit* unsupported_log,
                            korvalen_base::log::RateLimit::Duration now) noexcept;

 private:
  // Classifies the header once bytes 8-15 are unmasked.
  ErrorOr<HeaderKind> classify(HeaderKey second_key, UnsupportedTypeLog log) noexcept;

  HeaderReader(std::span<std::uint8_t> datagram, HeaderKey first_key) noexcept;

  std::span<std::uint8_t> datagram_;
  // Always an intro key, which routers publish with their addresses: nothing to wipe, and no
  // wipe for every datagram read.
  std::array<std::uint8_t, 32> first_key_;
  crypto::chacha20::Nonce first_nonce_;
  crypto::chacha20::Nonce second_nonce_;
};

// The sender's side. `datagram` is the finished packet (header, encrypted payload with tag).
// XORs `bytes` (a long header's bytes 16 and up) with the zero-nonce keystream of `key`.
void crypt_long_header_tail(std::span<std::uint8_t> bytes, HeaderKey key) noexcept;
// Applies both masks; the datagram must hold at least 24 bytes.
void apply_header_masks(std::span<std::uint8_t> datagram, HeaderKey first_key, HeaderKey second_key) noexcept;
// The same for two datagrams under the same keys, their four mask blocks computed together.
void apply_header_masks(std::span<std::uint8_t> first_datagram, std::span<std::uint8_t> second_datagram,
                        HeaderKey first_key, HeaderKey second_key) noexcept;

// Big-endian and little-endian helpers of the wire formats.
void put_u16_be(std::uint8_t* out, std::uint16_t v) noexcept;
void put_u32_be(std::uint8_t* out, std::uint32_t v) noexcept;
void put_u64_be(std::uint8_t* out, std::uint64_t v) noexcept;
void put_u64_le(std::uint8_t* out, std::uint64_t v) noexcept;
std::uint16_t get_u16_be(const std::uint8_t* in) noexcept;
std::uint32_t get_u32_be(const std::uint8_t* in) noexcept;
std::uint64_t get_u64_be(const std::uint8_t* in) noexcept;
std::uint64_t get_u64_le(const std::uint8_t* in) noexcept;

}  // namespace korvalen_core::transport::ssu2
