#pragma once
// One data-phase frame: the SipHash-masked 2-byte length, then the ChaCha20-Poly1305 sealed
// blocks. The session writes one I2NP block per frame.

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/transport/ntcp2/key_context.hpp"

namespace korvalen_core::transport::ntcp2 {

inline constexpr std::size_t kMaxFrameLen = 0xffff;
inline constexpr std::size_t kMaxFramePlaintext = kMaxFrameLen - crypto::chachapoly::kTagSize;
// The longest short-form I2NP message that fits one frame with its block type byte.
inline constexpr std::size_t kMaxFramedMessageLen = kMaxFramePlaintext - 1;

// The bytes of the frame that carries one short-form message of `message_len` bytes.
constexpr std::size_t i2np_frame_len(std::size_t message_len) noexcept {
  return 2 + 1 + message_len + crypto::chachapoly::kTagSize;
}

// The frame of one message sealed into `out`, which holds exactly i2np_frame_len bytes.
// InvalidData when the message does not fit one frame; the cipher and the SipHash chain are
// then untouched.
Result<void, Error> seal_i2np_frame_into(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                         std::span<const std::uint8_t> short_message, std::span<std::uint8_t> out);

// Length bytes and the sealed I2NP block of one outgoing message, in one buffer. InvalidData
// when the message does not fit one frame; the cipher and the SipHash chain are then untouched.
ErrorOr<std::vector<std::uint8_t>> seal_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                                   std::span<const std::uint8_t> short_message);

// The same frame appended to `out`, so that several frames can leave in one write. On an error
// `out` keeps its previous contents.
Result<void, Error> append_i2np_frame(crypto::chachapoly::ChaChaPoly& cipher, SipContext& sip,
                                      std::span<const std::uint8_t> short_message, std::vector<std::uint8_t>& out);

}  // namespace korvalen_core::transport::ntcp2
