#pragma once
// The far end of one data-phase connection in tests: it holds both directions' keys, seals the
// packets the session receives (in the form its inbox delivers them: the first eight header
// bytes already unprotected) and opens the packets the session sends.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-core/transport/ssu2/tests/test_bytes.hpp"

namespace korvalen_core::transport::ssu2::testing {

struct DataPeer {
  std::uint64_t session_id = 0x5e55;           // the session's own connection id
  std::uint64_t peer_id = 0x9ee7;              // ours, as the session's destination id
  std::array<std::uint8_t, 32> session_intro = key_of(1);  // protects packets to the session
  std::array<std::uint8_t, 32> peer_intro = key_of(2);     // protects packets from it
  DataKeys to_session{crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(3))),
                      crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(4)))};
  DataKeys from_session{crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(5))),
                        crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(key_of(6)))};
  std::uint32_t next_pkt_num = 1;

  // The context a finished handshake would hand the session at `address`.
  Ssu2SessionContext context(korvalen_base::net::SocketAddr address,
                             korvalen_base::task::Receiver<Ssu2Packet> inbox) const {
    Ssu2SessionContext c{address,
                         peer_id,
                         peer_intro,
                         primitives::RouterId::from(std::vector<std::uint8_t>(32, 0x77)),
                         std::move(inbox),
                         to_session.cipher_key,
                         to_session.header_key,
                         from_session.cipher_key,
                         from_session.header_key,
                         std::nullopt,
                         std::nullopt};
    return c;
  }

  // A Data packet around `payload` (raw blocks, padded to the least length), with the next packet number unless one is given.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> payload, std::optional<std::uint32_t> pkt_num = {}) {
    const std::uint32_t n = pkt_num ? *pkt_num : next_pkt_num++;
    std::vector<std::uint8_t> datagram(kShortHeaderLen);
    put_u64_le(datagram.data(), session_id);
    put_u32_be(datagram.data() + 8, n);
    datagram[12] = static_cast<std::uint8_t>(Ssu2MessageType::Data);
    std::vector<std::uint8_t> body(payload.begin(), payload.end());
    // Header protection takes its nonces from the last 24 bytes, which must lie past the header.
    if (body.size() < kMinPayloadLen) {
      const std::size_t pad = kMinPayloadLen - body.size() < kBlockHeaderLen ? 0 : kMinPayloadLen - body.size() - kBlockHeaderLen;
      body.push_back(static_cast<std::uint8_t>(BlockType::Padding));
      body.push_back(0);
      body.push_back(static_cast<std::uint8_t>(pad));
      body.insert(body.end(), pad, 0);
    }
    auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(to_session.cipher_key.span(), n);
    (void)cipher.encrypt_with_ad(std::span<const std::uint8_t>(datagram), body);
    datagram.insert(datagram.end(), body.begin(), body.end());
    apply_header_masks(datagram, HeaderKey(session_intro), to_session.header_key.span());
    unmask_destination(datagram);
    return datagram;
  }

  // The socket's part: the first eight bytes unprotected with the session's intro key.
  void unmask_destination(std::vector<std::uint8_t>& datagram) const {
    auto reader = HeaderReader::create(datagram, HeaderKey(session_intro));
    if (reader) (void)reader->dst_id();
  }

  struct Opened {
    std::uint32_t pkt_num;
    std::size_t len;
    std::vector<Block> blocks;
  };
  // A datagram the session sent, opened; nothing when it does not authenticate or parse.
  std::optional<Opened> open(std::vector<std::uint8_t> datagram) const {
    const std::size_t len = datagram.size();
    auto opened = open_data_packet(datagram, HeaderKey(peer_intro), from_session);
    if (!opened) return std::nullopt;
    auto blocks = Block::parse_multiple(opened->payload);
    if (!blocks) return std::nullopt;
    return Opened{opened->pkt_num, len, std::move(*blocks)};
  }
};

// Raw block bytes: type, 16-bit size, body.
inline void append_block(std::vector<std::uint8_t>& out, BlockType type, std::span<const std::uint8_t> body) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// An I2NP block from a short-form serialized message (its size field becomes the block's).
inline void append_i2np(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> serialized) {
  out.push_back(static_cast<std::uint8_t>(BlockType::I2Np));
  out.insert(out.end(), serialized.begin(), serialized.end());
}

inline void append_termination(std::vector<std::uint8_t>& out, std::uint8_t code, std::uint64_t valid = 0) {
  std::vector<std::uint8_t> body(9);
  put_u64_be(body.data(), valid);
  body[8] = code;
  append_block(out, BlockType::Termination, body);
}

inline void append_first_fragment(std::vector<std::uint8_t>& out, i2np::MessageType type, std::uint32_t id,
                                  std::uint32_t expiration, std::span<const std::uint8_t> fragment) {
  std::vector<std::uint8_t> body(9);
  body[0] = i2np::message_type_to_u8(type);
  put_u32_be(body.data() + 1, id);
  put_u32_be(body.data() + 5, expiration);
  body.insert(body.end(), fragment.begin(), fragment.end());
  append_block(out, BlockType::FirstFragment, body);
}

inline void append_follow_on(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint8_t num, bool last,
                             std::span<const std::uint8_t> fragment) {
  std::vector<std::uint8_t> body(5);
  body[0] = static_cast<std::uint8_t>((num << 1) | (last ? 1 : 0));
  put_u32_be(body.data() + 1, id);
  body.insert(body.end(), fragment.begin(), fragment.end());
  append_block(out, BlockType::FollowOnFragment, body);
}

inline void append_ack(std::vector<std::uint8_t>& out, std::uint32_t through, std::uint8_t num_acks) {
  write_ack_block(out, through, num_acks, {});
}

// A short-form message of `payload_len` pattern bytes.
inline std::vector<std::uint8_t> short_message(std::uint32_t id, std::size_t payload_len,
                                               korvalen_base::task::Duration expiration) {
  const auto payload = pattern_bytes(payload_len, static_cast<std::uint8_t>(id));
  return *i2np::MessageBuilder::short_form()
              .with_message_type(i2np::MessageType::Data)
              .with_message_id(id)
              .with_expiration(expiration)
              .with_payload(payload)
              .build();
}

}  // namespace korvalen_core::transport::ssu2::testing
