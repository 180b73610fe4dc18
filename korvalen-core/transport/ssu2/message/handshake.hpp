#pragma once
// SSU2 handshake packets: TokenRequest and Retry (payload sealed with the responder's intro
// key), SessionRequest and SessionCreated (64-byte headers, payload sealed with the handshake
// key), SessionConfirmed (short header, static key and RouterInfo block). The handshake state
// belongs to the callers; the builders take every key, nonce, associated data and random value
// from them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2 {

// Random and clock inputs of one handshake packet.
struct PacketEntropy {
  std::uint32_t pkt_num = 0;
  std::uint32_t timestamp = 0;  // seconds since the UNIX epoch
  std::vector<std::uint8_t> padding;
};

// Padding lengths: 8 + (r & 127) in TokenRequest; 1 + (r & 127) in SessionRequest and
// SessionCreated; 1 + (r & 63) in Retry, which goes to a source nobody has verified yet and must
// stay small next to the TokenRequest it answers.
inline std::size_t token_request_padding_len(std::uint32_t r) noexcept { return 8 + (r & 127); }
inline std::size_t handshake_padding_len(std::uint32_t r) noexcept { return 1 + (r & 127); }
inline std::size_t retry_padding_len(std::uint32_t r) noexcept { return 1 + (r & 63); }

// TokenRequest: long header (token 0), DateTime and Padding sealed with the intro key under the
// packet number with the clear header as associated data; the intro key protects the header.
std::vector<std::uint8_t> build_token_request(std::uint64_t dst_id, std::uint64_t src_id, std::uint8_t net_id,
                                              HeaderKey intro_key, const PacketEntropy& entropy);

class RetryBuilder {
 public:
  RetryBuilder& with_dst_id(std::uint64_t v) noexcept { dst_id_ = v; return *this; }
  RetryBuilder& with_src_id(std::uint64_t v) noexcept { src_id_ = v; return *this; }
  RetryBuilder& with_token(std::uint64_t v) noexcept { token_ = v; return *this; }
  RetryBuilder& with_address(korvalen_base::net::SocketAddr v) noexcept { address_ = v; return *this; }
  RetryBuilder& with_intro_key(HeaderKey key) noexcept { intro_key_ = key.data(); return *this; }
  RetryBuilder& with_net_id(std::uint8_t v) noexcept { net_id_ = v; return *this; }
  RetryBuilder& with_entropy(PacketEntropy v) { entropy_ = std::move(v); return *this; }
  // The Padding block is optional in a Retry; without it the Retry is at its shortest.
  RetryBuilder& without_padding_block() noexcept { padding_block_ = false; return *this; }

  // The finished Retry datagram.
  std::vector<std::uint8_t> build() const;

 private:
  std::optional<std::uint64_t> dst_id_, src_id_, token_;
  std::optional<korvalen_base::net::SocketAddr> address_;
  const std::uint8_t* intro_key_ = nullptr;
  std::uint8_t net_id_ = 2;
  PacketEntropy entropy_;
  bool padding_block_ = true;
};

// SessionRequest or SessionCreated while it is being sealed: the 64-byte header followed by the
// payload (plus its tag once sealed), in one buffer.
class LongHandshakePacket {
 public:
  explicit LongHandshakePacket(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The clear header bytes 0-31 and the ephemeral key 32-63 (before encrypt_header).
  std::span<const std::uint8_t> header() const noexcept { return std::span(bytes_).first(32); }
  std::span<const std::uint8_t, 32> ephemeral_key() const noexcept {
    return std::span<const std::uint8_t, 32>(bytes_.data() + 32, 32);
  }
  std::span<const std::uint8_t> payload() const noexcept { return std::span(bytes_).subspan(kEphemeralHeaderLen); }

  void encrypt_payload(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad);
  void encrypt_header(HeaderKey first_key, HeaderKey second_key) noexcept;
  std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class SessionRequestBuilder {
 public:
  SessionRequestBuilder& with_dst_id(std::uint64_t v) noexcept { dst_id_ = v; return *this; }
  SessionRequestBuilder& with_src_id(std::uint64_t v) noexcept { src_id_ = v; return *this; }
  // The token field of the Retry, as its eight bytes.
  SessionRequestBuilder& with_token_bytes(std::array<std::uint8_t, 8> v) noexcept { token_ = v; return *this; }
  SessionRequestBuilder& with_ephemeral_key(const crypto::StaticPublicKey& key) { ephemeral_ = key; return *this; }
  SessionRequestBuilder& with_net_id(std::uint8_t v) noexcept { net_id_ = v; return *this; }
  SessionRequestBuilder& with_entropy(PacketEntropy v) { entropy_ = std::move(v); return *this; }

  // Clear header and payload (DateTime, Padding).
  LongHandshakePacket build() const;

 private:
  std::optional<std::uint64_t> dst_id_, src_id_;
  std::optional<std::array<std::uint8_t, 8>> token_;
  std::optional<crypto::StaticPublicKey> ephemeral_;
  std::uint8_t net_id_ = 2;
  PacketEntropy entropy_;
};

class SessionCreatedBuilder {
 public:
  SessionCreatedBuilder& with_dst_id(std::uint64_t v) noexcept { dst_id_ = v; return *this; }
  SessionCreatedBuilder& with_src_id(std::uint64_t v) noexcept { src_id_ = v; return *this; }
  SessionCreatedBuilder& with_ephemeral_key(const crypto::StaticPublicKey& key) { ephemeral_ = key; return *this; }
  SessionCreatedBuilder& with_address(korvalen_base::net::SocketAddr v) noexcept { address_ = v; return *this; }
  SessionCreatedBuilder& with_net_id(std::uint8_t v) noexcept { net_id_ = v; return *this; }
  SessionCreatedBuilder& with_entropy(PacketEntropy v) { entropy_ = std::move(v); return *this; }

  // Clear header and payload (DateTime, Address, Padding); the ephemeral key is taken out.
  LongHandshakePacket build();

 private:
  std::optional<std::uint64_t> dst_id_, src_id_;
  std::optional<crypto::StaticPublicKey> ephemeral_;
  std::optional<korvalen_base::net::SocketAddr> address_;
  std::uint8_t net_id_ = 2;
  PacketEntropy entropy_;
};

// SessionConfirmed while it is being sealed: header (16), static key (32 + tag), RouterInfo
// block (+ tag), in one buffer.
class SessionConfirmedPacket {
 public:
  SessionConfirmedPacket(std::vector<std::uint8_t> bytes, std::size_t payload_len)
      : bytes_(std::move(bytes)), payload_len_(payload_len) {}

  std::span<const std::uint8_t> header() const noexcept { return std::span(bytes_).first(kShortHeaderLen); }
  // The sealed static key with its tag (after encrypt_static_key).
  std::span<const std::uint8_t> static_key_part() const noexcept { return std::span(bytes_).subspan(16, 48); }
  std::span<const std::uint8_t> payload_part() const noexcept { return std::span(bytes_).subspan(64); }

  void encrypt_static_key(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad);
  void encrypt_payload(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad);
  void encrypt_header(HeaderKey first_key, HeaderKey second_key) noexcept;
  std::vector<std::uint8_t> into_bytes() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t payload_len_;
};

class SessionConfirmedBuilder {
 public:
  SessionConfirmedBuilder& with_dst_id(std::uint64_t v) noexcept { dst_id_ = v; return *this; }
  SessionConfirmedBuilder& with_static_key(const crypto::StaticPublicKey& key) { static_key_ = key; return *this; }
  SessionConfirmedBuilder& with_router_info(std::span<const std::uint8_t> bytes) noexcept {
    router_info_ = bytes;
    return *this;
  }

  // Packet number 0, fragment byte 1; one RouterInfo block (flag 0, fragment 1), no padding.
  SessionConfirmedPacket build() const;

 private:
  std::optional<std::uint64_t> dst_id_;
  std::optional<crypto::StaticPublicKey> static_key_;
  std::span<const std::uint8_t> router_info_;
};

// Seals `buffer[0 .. len - 16)` in place under (key, nonce, ad) and writes the tag into its last
// 16 bytes. Failures are invariant violations.
void seal_in_place(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<std::uint8_t> buffer);

}  // namespace korvalen_core::transport::ssu2
