#include "korvalen-core/transport/ntcp2/frame_codec.hpp"

#include "korvalen-core/transport/ntcp2/message_block.hpp"

namespace korvalen_core::transport::ntcp2 {

Result<void, Error> append_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                      std::span<const std::uint8_t> short_message, std::vector<std::uint8_t>& out) {
  if (short_message.size() > kMaxFramedMessageLen) return err(Error(Error::InvalidData{}));
  const std::size_t sealed_len = short_message.size() + 1 + crypto::chachapoly::kTagSize;
  const std::size_t start = out.size();
  // Appended rather than resized, so the bytes are written once (no zero fill first).
  const std::uint8_t head[3] = {0, 0, block_type::kI2np};
  out.insert(out.end(), head, head + 3);
  out.insert(out.end(), short_message.begin(), short_message.end());
  auto tag = cipher.encrypt_with_ad_detached({}, std::span(out.data() + start + 2, 1 + short_message.size()));
  if (!tag) {
    out.resize(start);
    return err(std::move(tag).error());
  }
  out.insert(out.end(), tag->begin(), tag->end());
  std::uint8_t* frame = out.data() + start;
  const std::uint16_t wire = sip.obfuscate(static_cast<std::uint16_t>(sealed_len));
  frame[0] = static_cast<std::uint8_t>(wire >> 8);
  frame[1] = static_cast<std::uint8_t>(wire);
  return Ok{};
}

ErrorOr<std::vector<std::uint8_t>> seal_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                                   std::span<const std::uint8_t> short_message) {
  std::vector<std::uint8_t> frame;
  if (short_message.size() <= kMaxFramedMessageLen) frame.reserve(2 + short_message.size() + 1 + crypto::chachapoly::kTagSize);
  if (auto appended = append_i2np_frame(cipher, sip, short_message, frame); !appended) {
    return err(std::move(appended).error());
  }
  return frame;
}

}  // namespace korvalen_core::transport::ntcp2
