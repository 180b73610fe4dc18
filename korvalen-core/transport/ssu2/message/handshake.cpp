/*
 * Lays out each SSU2 handshake packet in clear in a single buffer, then seals and masks it in
 * place. TokenRequest and Retry leave here finished, because one intro key does all the work. The
 * other three are returned as packet objects, whose caller runs the encrypt steps with handshake
 * keys. There the header must be encrypted last: its mask nonces are the final 24 bytes of the
 * datagram, which are settled only once the payload is sealed and its tag written.
 */
#include "korvalen-core/transport/ssu2/message/handshake.hpp"

#include <algorithm>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using crypto::chachapoly::kTagSize;

template <class T>
const T& required(const std::optional<T>& v) {
  if (!v) error::invariant_failed("to exist");
  return *v;
}

// Connection ids go in little-endian and the packet number big-endian, the orders HeaderReader
// reads back. The token is copied as raw bytes, so one echoed from a Retry keeps its exact form.
void write_long_header(std::vector<std::uint8_t>& out, std::uint64_t dst_id, std::uint32_t pkt_num,
                       Ssu2MessageType type, std::uint8_t net_id, std::uint64_t src_id,
                       std::span<const std::uint8_t, 8> token) {
  out.resize(kLongHeaderLen);
  put_u64_le(out.data(), dst_id);
  put_u32_be(out.data() + 8, pkt_num);
  out[12] = static_cast<std::uint8_t>(type);
  out[13] = kProtocolVersion;
  out[14] = net_id;
  out[15] = 0;
  put_u64_le(out.data() + 16, src_id);
  std::copy(token.begin(), token.end(), out.begin() + 24);
}

std::array<std::uint8_t, 8> token_bytes(std::uint64_t token) {
  std::array<std::uint8_t, 8> out;
  put_u64_be(out.data(), token);
  return out;
}

void write_payload(std::vector<std::uint8_t>& out, const PacketEntropy& entropy,
                   const std::optional<korvalen_base::net::SocketAddr>& address, bool padding = true) {
  Block{Block::DateTime{entropy.timestamp}}.serialize_into(out);
  if (address) Block{Block::Address{*address}}.serialize_into(out);
  if (padding) Block{Block::Padding{entropy.padding}}.serialize_into(out);
}

// Header in clear plus a sealed payload, protected with `key` as both header keys.
std::vector<std::uint8_t> intro_key_packet(std::vector<std::uint8_t> bytes, HeaderKey key, std::uint32_t pkt_num) {
  // Measured before the buffer grows by the tag. The clear header is the associated data here, so
  // sealing has to come before the two header steps below.
  const std::size_t payload_len = bytes.size() - kLongHeaderLen;
  bytes.resize(bytes.size() + kTagSize);
  seal_in_place(key, pkt_num, std::span(bytes).first(kLongHeaderLen),
                std::span(bytes).subspan(kLongHeaderLen, payload_len + kTagSize));
  crypt_long_header_tail(std::span(bytes).subspan(16, 16), key);
  apply_header_masks(bytes, key, key);
  return bytes;
}

}  // namespace

void seal_in_place(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                   std::span<std::uint8_t> buffer) {
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(key, nonce);
  auto tag = cipher.encrypt_with_ad_detached(ad, buffer.first(buffer.size() - kTagSize));
  if (!tag) error::invariant_failed("to succeed");
  std::copy(tag->begin(), tag->end(), buffer.end() - kTagSize);
}

std::vector<std::uint8_t> build_token_request(std::uint64_t dst_id, std::uint64_t src_id, std::uint8_t net_id,
                                              HeaderKey intro_key, const PacketEntropy& entropy) {
  std::vector<std::uint8_t> bytes;
  // 7 is a DateTime block (3 header bytes, 4 of timestamp) and 3 a Padding header; with 8 bytes of
  // padding this reserves 32 + 7 + 3 + 8 + 16 = 66.
  bytes.reserve(kLongHeaderLen + 7 + 3 + entropy.padding.size() + kTagSize);
  write_long_header(bytes, dst_id, entropy.pkt_num, Ssu2MessageType::TokenRequest, net_id, src_id, token_bytes(0));
  write_payload(bytes, entropy, std::nullopt);
  return intro_key_packet(std::move(bytes), intro_key, entropy.pkt_num);
}

std::vector<std::uint8_t> RetryBuilder::build() const {
  if (intro_key_ == nullptr) error::invariant_failed("to exist");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kLongHeaderLen + 7 + 21 + 3 + entropy_.padding.size() + kTagSize);
  write_long_header(bytes, required(dst_id_), entropy_.pkt_num, Ssu2MessageType::Retry, net_id_, required(src_id_),
                    token_bytes(required(token_)));
  write_payload(bytes, entropy_, required(address_), padding_block_);
  // Only the key's address was stored, so the caller's 32 bytes must still be alive here.
  return intro_key_packet(std::move(bytes), HeaderKey(intro_key_, 32), entropy_.pkt_num);
}

// Call once, since each call appends room for another tag. A growth that reallocates would
// invalidate spans taken from header(); the builders reserve the tag's room beforehand.
void LongHandshakePacket::encrypt_payload(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad) {
  bytes_.resize(bytes_.size() + kTagSize);
  seal_in_place(key, nonce, ad, std::span(bytes_).subspan(kEphemeralHeaderLen));
}

// Bytes 16-63 (source id, token, ephemeral key) are encrypted under the second key, then bytes
// 0-15 are masked. Afterwards header() and ephemeral_key() show ciphertext, so read them earlier.
void LongHandshakePacket::encrypt_header(HeaderKey first_key, HeaderKey second_key) noexcept {
  crypt_long_header_tail(std::span(bytes_).subspan(16, kEphemeralHeaderLen - 16), second_key);
  apply_header_masks(bytes_, first_key, second_key);
}

LongHandshakePacket SessionRequestBuilder::build() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kEphemeralHeaderLen + 7 + 3 + entropy_.padding.size() + kTagSize);
  write_long_header(bytes, required(dst_id_), entropy_.pkt_num, Ssu2MessageType::SessionRequest, net_id_,
                    required(src_id_), required(token_));
  const auto key = required(ephemeral_).bytes();
  bytes.insert(bytes.end(), key.begin(), key.end());
  write_payload(bytes, entropy_, std::nullopt);
  return LongHandshakePacket(std::move(bytes));
}

LongHandshakePacket SessionCreatedBuilder::build() {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kEphemeralHeaderLen + 7 + 21 + 3 + entropy_.padding.size() + kTagSize);
  write_long_header(bytes, required(dst_id_), entropy_.pkt_num, Ssu2MessageType::SessionCreated, net_id_,
                    required(src_id_), token_bytes(0));
  const auto key = required(ephemeral_).bytes();
  bytes.insert(bytes.end(), key.begin(), key.end());
  // A second build without a new key ends in the invariant failure of required.
  ephemeral_.reset();
  write_payload(bytes, entropy_, required(address_));
  return LongHandshakePacket(std::move(bytes));
}

SessionConfirmedPacket SessionConfirmedBuilder::build() const {
  // The block is 3 header bytes, a flag, a fragment byte and the RouterInfo: 500 bytes of
  // RouterInfo give 505, and a datagram of 16 + 48 + 505 + 16 = 585.
  const std::size_t block_len = kBlockHeaderLen + 2 + router_info_.size();
  std::vector<std::uint8_t> bytes(kShortHeaderLen + 32 + kTagSize + block_len + kTagSize, 0);
  std::uint8_t* d = bytes.data();
  put_u64_le(d, required(dst_id_));
  put_u32_be(d + 8, 0);
  d[12] = static_cast<std::uint8_t>(Ssu2MessageType::SessionConfirmed);
  d[13] = 1;  // one fragment, number 0
  const auto key = required(static_key_).bytes();
  std::copy(key.begin(), key.end(), d + 16);
  // Starts at 64, leaving a 16-byte gap after the static key for its tag.
  std::uint8_t* block = d + 16 + 32 + kTagSize;
  block[0] = static_cast<std::uint8_t>(BlockType::RouterInfo);
  // The length counts the two bytes after the block header, so 500 becomes 502; RouterInfo may
  // have at most 65533 bytes to fit 16 bits.
  put_u16_be(block + 1, static_cast<std::uint16_t>(router_info_.size() + 2));
  block[3] = 0;  // no flood request, not compressed
  block[4] = 1;  // one fragment
  std::copy(router_info_.begin(), router_info_.end(), block + 5);
  return SessionConfirmedPacket(std::move(bytes), block_len);
}

// The tag's room was laid out by build, so nothing is resized and views of the packet stay valid.
void SessionConfirmedPacket::encrypt_static_key(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad) {
  seal_in_place(key, nonce, ad, std::span(bytes_).subspan(16, 32 + kTagSize));
}

void SessionConfirmedPacket::encrypt_payload(HeaderKey key, std::uint64_t nonce, std::span<const std::uint8_t> ad) {
  seal_in_place(key, nonce, ad, std::span(bytes_).subspan(64, payload_len_ + kTagSize));
}

void SessionConfirmedPacket::encrypt_header(HeaderKey first_key, HeaderKey second_key) noexcept {
  apply_header_masks(bytes_, first_key, second_key);
}

}  // namespace korvalen_core::transport::ssu2
