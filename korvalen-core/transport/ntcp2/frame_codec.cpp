#include "korvalen-core/transport/ntcp2/frame_codec.hpp"

#include <algorithm>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"

namespace korvalen_core::transport::ntcp2 {

namespace {
// Measured: one pass is faster up to 2 KiB, two are from 4 KiB on.
constexpr std::size_t kOnePassSealMax = 2048;
}  // namespace

Result<void, Error> seal_i2np_frame_into(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                         std::span<const std::uint8_t> short_message, std::span<std::uint8_t> out) {
  if (short_message.size() > kMaxFramedMessageLen) return err(Error(Error::InvalidData{}));
  if (out.size() != i2np_frame_len(short_message.size())) error::invariant_failed("a frame buffer of the frame's size");
  out[2] = block_type::kI2np;
  // A short message is copied behind its block header and the two are sealed in one pass: the
  // copy costs less than the second cipher update it saves. A long one is encrypted from where it
  // lies, as copying it would cost more.
  const bool one_pass = short_message.size() <= kOnePassSealMax;
  if (one_pass) std::copy(short_message.begin(), short_message.end(), out.begin() + 3);
  const auto tag = one_pass ? cipher.encrypt_with_ad_detached({}, out.subspan(2, 1 + short_message.size()))
                            : cipher.encrypt_with_ad_detached_into({}, out.subspan(2, 1), short_message,
                                                                   out.subspan(3, short_message.size()));
  if (!tag) return err(tag.error());
  std::copy(tag->begin(), tag->end(), out.end() - crypto::chachapoly::kTagSize);
  const std::size_t sealed_len = out.size() - 2;
  const std::uint16_t wire = sip.obfuscate(static_cast<std::uint16_t>(sealed_len));
  out[0] = static_cast<std::uint8_t>(wire >> 8);
  out[1] = static_cast<std::uint8_t>(wire);
  return Ok{};
}

Result<void, Error> append_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                      std::span<const std::uint8_t> short_message, std::vector<std::uint8_t>& out) {
  if (short_message.size() > kMaxFramedMessageLen) return err(Error(Error::InvalidData{}));
  const std::size_t start = out.size();
  out.resize(start + i2np_frame_len(short_message.size()));
  if (auto sealed = seal_i2np_frame_into(cipher, sip, short_message, std::span(out).subspan(start)); !sealed) {
    out.resize(start);
    return sealed;
  }
  return Ok{};
}

ErrorOr<std::vector<std::uint8_t>> seal_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                                   std::span<const std::uint8_t> short_message) {
  std::vector<std::uint8_t> frame;
  if (auto appended = append_i2np_frame(cipher, sip, short_message, frame); !appended) {
    return err(std::move(appended).error());
  }
  return frame;
}

}  // namespace korvalen_core::transport::ntcp2
