#include "korvalen-core/transport/ntcp2/frame_codec.hpp"

#include "korvalen-core/transport/ntcp2/message_block.hpp"

namespace korvalen_core::transport::ntcp2 {

ErrorOr<std::vector<std::uint8_t>> seal_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                                   std::span<const std::uint8_t> short_message) {
  if (short_message.size() > kMaxFramedMessageLen) return err(Error(Error::InvalidData{}));
  const std::size_t sealed_len = short_message.size() + 1 + crypto::chachapoly::kTagSize;
  std::vector<std::uint8_t> frame;
  frame.reserve(2 + sealed_len);
  frame.push_back(0);
  frame.push_back(0);
  frame.push_back(block_type::kI2np);
  frame.insert(frame.end(), short_message.begin(), short_message.end());
  auto tag = cipher.encrypt_with_ad_detached({}, std::span(frame).subspan(2));
  if (!tag) return err(std::move(tag).error());
  frame.insert(frame.end(), tag->begin(), tag->end());
  const std::uint16_t wire = sip.obfuscate(static_cast<std::uint16_t>(sealed_len));
  frame[0] = static_cast<std::uint8_t>(wire >> 8);
  frame[1] = static_cast<std::uint8_t>(wire);
  return frame;
}

}  // namespace korvalen_core::transport::ntcp2
