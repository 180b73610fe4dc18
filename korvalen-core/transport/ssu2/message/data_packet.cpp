/*
 * Builds and opens SSU2 data packets: a short header, encrypted payload blocks and an
 * authentication tag. The with_ methods of DataMessageBuilder record the parts; seal_into then
 * measures the payload with payload_len, fills it with write_blocks and encrypts it in place, and
 * build_into masks the header last. open_data_packet goes the other way: it unmasks the header,
 * takes the packet number from it and decrypts with that number as nonce. payload_len and
 * write_blocks have to agree byte for byte, since the buffer is sized by one and filled by the
 * other.
 */
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"

#include <algorithm>
#include <cstring>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-core/transport/ssu2/message/termination_code.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using crypto::chachapoly::kTagSize;

// Writes into a buffer that already has room and returns the position where the body starts;
// nothing here checks for the end of the buffer.
std::uint8_t* put_block_header(std::uint8_t* out, BlockType type, std::size_t size) noexcept {
  out[0] = static_cast<std::uint8_t>(type);
  put_u16_be(out + 1, static_cast<std::uint16_t>(size));
  return out + kBlockHeaderLen;
}

std::uint8_t* put_bytes(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
  // An empty span may carry a null pointer, which must not be passed to memcpy even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// 8 bytes of valid-packet count and 1 byte of reason code, as parse_one in block.cpp reads them.
constexpr std::size_t kTerminationBodyLen = 9;

}  // namespace

DataMessageBuilder& DataMessageBuilder::with_dst_id(std::uint64_t dst_id) noexcept {
  dst_id_ = dst_id;
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_pkt_num(std::uint32_t pkt_num) noexcept {
  pkt_num_ = pkt_num;
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_cipher(crypto::chachapoly::ChaChaPoly& cipher) noexcept {
  // Held by pointer: the cipher has to live until the packet is built, and building moves its
  // counter. Without this call, seal_into makes a cipher from the keys.
  cipher_ = &cipher;
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_intro_key(HeaderKey intro_key) noexcept {
  // Keeps just the address; build_into reads 32 bytes from it, so the key has to stay in place
  // until then.
  intro_key_ = intro_key.data();
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_keys(const DataKeys& keys) noexcept {
  keys_ = &keys;
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_i2np(std::span<const std::uint8_t> serialized) noexcept {
  // The bytes have to begin with the message's 2-byte size field, which write_blocks reuses for
  // the block. This and the two fragment setters share one slot, so a later call replaces the
  // earlier message.
  message_ = I2npPart{serialized};
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_first_fragment(i2np::MessageType type, std::uint32_t message_id,
                                                            std::uint32_t expiration,
                                                            std::span<const std::uint8_t> fragment) noexcept {
  message_ = FirstFragmentPart{type, message_id, expiration, fragment};
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_follow_on_fragment(std::uint32_t message_id, std::uint8_t fragment_num,
                                                                bool last,
                                                                std::span<const std::uint8_t> fragment) noexcept {
  // The number shares a byte with the `last` bit on the wire, which leaves room for 0 to 127.
  message_ = FollowOnPart{message_id, fragment_num, last, fragment};
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_ack(std::uint32_t ack_through, std::uint8_t num_acks,
                                                 std::optional<std::span<const AckRange>> ranges) noexcept {
  // Missing ranges and an empty list are treated alike: the Ack block is written with its 5 fixed
  // bytes alone. Ack and termination have slots of their own and can travel along with a message.
  ack_ = AckPart{ack_through, num_acks, ranges.value_or(std::span<const AckRange>())};
  return *this;
}
DataMessageBuilder& DataMessageBuilder::with_ack(const AckInfo& info) noexcept {
  std::optional<std::span<const AckRange>> ranges;
  if (info.ranges) ranges = std::span<const AckRange>(*info.ranges);
  return with_ack(info.ack_through, info.num_acks, ranges);
}
DataMessageBuilder& DataMessageBuilder::with_termination(error::TerminationReason reason,
                                                         std::uint64_t num_valid_pkts) noexcept {
  termination_ = TerminationPart{reason, num_valid_pkts};
  return *this;
}

// Length of the blocks before encryption, without header and tag. Any change here needs its match
// in write_blocks.
std::size_t DataMessageBuilder::payload_len() const noexcept {
  std::size_t len = std::visit(error::Overloaded{
                                   [](const std::monostate&) -> std::size_t { return 0; },
                                   // The message's own 2-byte size field doubles as the block's.
                                   [](const I2npPart& p) -> std::size_t { return 1 + p.serialized.size(); },
                                   [](const FirstFragmentPart& p) -> std::size_t {
                                     // The 9 bytes are message type, message id and expiration.
                                     return kBlockHeaderLen + 9 + p.fragment.size();
                                   },
                                   [](const FollowOnPart& p) -> std::size_t {
                                     // The 5 bytes are the combined number and last-fragment byte
                                     // and the message id.
                                     return kBlockHeaderLen + 5 + p.fragment.size();
                                   },
                               },
                               message_);
  // With two ranges this adds 3 + 5 + 4 = 12 bytes.
  if (ack_) len += kBlockHeaderLen + 5 + 2 * ack_->ranges.size();
  if (termination_) len += kBlockHeaderLen + kTerminationBodyLen;
  // Six or seven bytes of blocks still get a whole Padding block.
  if (len < kMinPayloadLen) len += std::max(kBlockHeaderLen, kMinPayloadLen - len);
  // With a minimum of 8, an empty packet becomes 8 bytes, 5 bytes of blocks become 8, and 7 become
  // 10, because a Padding block cannot be shorter than its header.
  return len;
}

// Expects room for payload_len() bytes at `out`. The blocks go out in a fixed order: message, ack,
// termination, padding.
void DataMessageBuilder::write_blocks(std::uint8_t* out) const noexcept {
  std::uint8_t* const start = out;
  std::visit(error::Overloaded{
                 [](const std::monostate&) {},
                 [&](const I2npPart& p) {
                   *out++ = static_cast<std::uint8_t>(BlockType::I2Np);
                   // The message's first two bytes land where the block's size field belongs, so
                   // no separate size is written.
                   out = put_bytes(out, p.serialized);
                 },
                 [&](const FirstFragmentPart& p) {
                   out = put_block_header(out, BlockType::FirstFragment, 9 + p.fragment.size());
                   *out++ = i2np::message_type_to_u8(p.type);
                   put_u32_be(out, p.message_id);
                   put_u32_be(out + 4, p.expiration);
                   out = put_bytes(out + 8, p.fragment);
                 },
                 [&](const FollowOnPart& p) {
                   // The size covers the 5 fixed bytes and the fragment. The next byte holds the
                   // number above the last-fragment bit: fragment 3 as the last gives (3 << 1) | 1
                   // = 7.
                   out = put_block_header(out, BlockType::FollowOnFragment, 5 + p.fragment.size());
                   *out++ = static_cast<std::uint8_t>((p.fragment_num << 1) | (p.last ? 1 : 0));
                   put_u32_be(out, p.message_id);
                   out = put_bytes(out + 4, p.fragment);
                 },
             },
             message_);
  if (ack_) {
    out = put_block_header(out, BlockType::Ack, 5 + 2 * ack_->ranges.size());
    put_u32_be(out, ack_->ack_through);
    out[4] = ack_->num_acks;
    out += 5;
    for (const auto& [nack, ack] : ack_->ranges) {
      *out++ = nack;
      *out++ = ack;
    }
  }
  if (termination_) {
    out = put_block_header(out, BlockType::Termination, kTerminationBodyLen);
    put_u64_be(out, termination_->num_valid_pkts);
    out[8] = termination_wire_code(termination_->reason);
    out += kTerminationBodyLen;
  }
  // Measured from what was really written, before any padding; the result has to lead to the same
  // padding as in payload_len.
  const std::size_t written = static_cast<std::size_t>(out - start);
  if (written < kMinPayloadLen) {
    // Too short for the header-protection nonces: pad with zero bytes.
    const std::size_t pad = kMinPayloadLen - written >= kBlockHeaderLen ? kMinPayloadLen - written - kBlockHeaderLen : 0;
    // With nothing written, 3 header bytes and 5 zero bytes make 8. With 7 written, the padding is
    // a bare header of size 0.
    out = put_block_header(out, BlockType::Padding, pad);
    std::memset(out, 0, pad);
  }
}

std::vector<std::uint8_t> DataMessageBuilder::build() const {
  std::vector<std::uint8_t> datagram;
  build_into(datagram);
  return datagram;
}

void DataMessageBuilder::build_into(std::vector<std::uint8_t>& datagram) const {
  // Sealing has to come first: the tag covers the header in its unmasked form, and the receiver
  // likewise unmasks before it decrypts.
  seal_into(datagram);
  apply_header_masks(datagram, HeaderKey(intro_key_, 32), keys_->header_key.span());
}

void DataMessageBuilder::seal_into(std::vector<std::uint8_t>& datagram) const {
  // The cipher is missing from this check because it is optional. The intro key is demanded here
  // although it is first used by build_into.
  if (!dst_id_ || !pkt_num_ || keys_ == nullptr || intro_key_ == nullptr) error::invariant_failed("to exist");
  const std::size_t payload = payload_len();
  // Resizing keeps the capacity of a reused vector; the fields and blocks below then overwrite the
  // old bytes.
  datagram.resize(kShortHeaderLen + payload + kTagSize);
  std::uint8_t* d = datagram.data();
  // The id is little-endian while the packet number is big-endian. With the type byte and three
  // zero bytes, the header fills 8 + 4 + 1 + 3 = 16 bytes.
  put_u64_le(d, *dst_id_);
  put_u32_be(d + 8, *pkt_num_);
  d[12] = static_cast<std::uint8_t>(Ssu2MessageType::Data);
  d[13] = d[14] = d[15] = 0;
  write_blocks(d + kShortHeaderLen);

  const auto header = std::span<const std::uint8_t>(d, kShortHeaderLen);
  const auto blocks = std::span<std::uint8_t>(d + kShortHeaderLen, payload);
  auto tag = [&] {
    // Both paths use the packet number as nonce. A number must not be used twice under the same
    // key, as ChaCha20-Poly1305 loses its protection when a nonce repeats.
    if (cipher_ == nullptr) {
      return crypto::chachapoly::ChaChaPoly::with_nonce(keys_->cipher_key.span(), *pkt_num_)
          .encrypt_with_ad_detached(header, blocks);
    }
    cipher_->set_counter(*pkt_num_);
    return cipher_->encrypt_with_ad_detached(header, blocks);
  }();
  if (!tag) error::invariant_failed("to succeed");
  // The tag was returned apart from the ciphertext and goes right behind it, into the room
  // reserved by the resize.
  std::copy(tag->begin(), tag->end(), d + kShortHeaderLen + payload);
}

ErrorOr<OpenedDataPacket> open_data_packet(std::span<std::uint8_t> datagram, HeaderKey local_intro_key,
                                           const DataKeys& receive_keys) noexcept {
  // Works inside the caller's buffer, so the datagram is changed even when a later step fails.
  auto reader = HeaderReader::create(datagram, local_intro_key);
  if (!reader) return err(std::move(reader).error());
  (void)reader->dst_id();
  // Needs the receive header key, and supplies the packet number without which the payload cannot
  // be decrypted.
  auto kind = reader->parse(receive_keys.header_key.span());
  if (!kind) return err(std::move(kind).error());
  const auto* data = kind->get<HeaderKind::Data>();
  if (data == nullptr) return err(Error(error::Ssu2Error::UnexpectedMessage{}));
  // Guards the spans below. A datagram of exactly header plus tag passes, but its empty payload is
  // then refused by Block::parse_multiple_into.
  if (datagram.size() < kShortHeaderLen + kTagSize) return err(Error(error::Ssu2Error::NotEnoughBytes{}));
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(receive_keys.cipher_key.span(), data->pkt_num);
  // The unmasked header is the associated data, so a change to it fails the tag check just as a
  // change to the payload does. The second span includes the tag.
  auto opened = cipher.decrypt_with_ad_in_place(datagram.first(kShortHeaderLen), datagram.subspan(kShortHeaderLen));
  if (!opened) return err(Error(error::Ssu2Error::Chacha{}));
  // The payload is a view into `datagram`, without header and tag: 60 bytes leave 60 - 16 - 16 =
  // 28. It stays valid just as long as that buffer is neither freed nor reused.
  return OpenedDataPacket{data->pkt_num, datagram.subspan(kShortHeaderLen, datagram.size() - kShortHeaderLen - kTagSize)};
}

}  // namespace korvalen_core::transport::ssu2
