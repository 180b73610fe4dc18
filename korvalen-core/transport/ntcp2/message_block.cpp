/*
 * Turns the bytes of a decrypted frame into typed blocks, and builds the RouterInfo and I2NP
 * blocks to send. parse reads one block and hands back the bytes behind it, and
 * parse_multiple_into repeats that until nothing is left. parse_sole_i2np is a shortcut for a
 * frame that is one I2NP block and applies the same size checks. RouterInfo and Padding values are
 * views into the input, so the frame buffer must stay in place and unchanged while they are in
 * use.
 */
#include "korvalen-core/transport/ntcp2/message_block.hpp"

#include <atomic>

#include <fmt/format.h>

#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

constexpr std::string_view kTarget = "korvalen::ntcp2::message";

// Reads two bytes without a check, so each caller first makes sure they are there. Bytes 01 2D
// give 0x012D, which is 301.
std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

using Out = std::optional<primitives::Parsed<MessageBlock>>;

Out done(MessageBlock::Value value, std::span<const std::uint8_t> input, std::size_t consumed) {
  return primitives::Parsed<MessageBlock>{MessageBlock(std::move(value)), input.subspan(consumed)};
}

}  // namespace

// Each case proves the length before it reads a field, and compares by subtracting from n what is
// already known to be there, so that no difference wraps below zero. An unknown type is a failure,
// which makes parse_multiple_into refuse the whole frame.
std::optional<primitives::Parsed<MessageBlock>> MessageBlock::parse(std::span<const std::uint8_t> input,
                                                                    MessageBufferCache* buffers) {
  const std::size_t n = input.size();
  if (n == 0) return std::nullopt;
  const std::uint8_t* p = input.data();
  switch (p[0]) {
    case block_type::kDateTime:
      if (n < 7) return std::nullopt;
      return done(DateTime{be32(p + 3)}, input, 7);
    case block_type::kOptions: {
      // 3 bytes of type and size, then 12 bytes of fields.
      if (n < 15) return std::nullopt;
      const std::size_t size = be16(p + 1);
      Options o{p[3], p[4], p[5], p[6], be16(p + 7), be16(p + 9), be16(p + 11), be16(p + 13)};
      std::size_t consumed = 15;
      // A larger size means fields this parser doesn't know, which are skipped. With size 14 the
      // block takes 15 + 2 = 17 bytes, and n must cover them.
      if (size > 12) {
        if (n - 15 < size - 12) return std::nullopt;
        consumed += size - 12;
      }
      return done(o, input, consumed);
    }
    case block_type::kRouterInfo: {
      if (n < 3) return std::nullopt;
      const std::size_t size = be16(p + 1);
      if (size == 0) {
        // A peer can send this in every frame: the 1st, 2nd, 4th, 8th... are logged.
        static std::atomic<std::uint64_t> seen{0};
        const auto count = seen.fetch_add(1, std::memory_order_relaxed) + 1;
        // A power of two has a single bit set, so this picks counts 1, 2, 4, 8. The lines held
        // back since the previous one number count / 2 - 1: at the 8th these are the 5th, 6th and
        // 7th, so 3.
        if ((count & (count - 1)) == 0) {
          KLOG_WARN(kTarget, "received empty `RouterInfo` message", KV("suppressed", count > 1 ? count / 2 - 1 : 0));
        }
        return std::nullopt;
      }
      // The size counts the flag byte, so the router info is one byte shorter. Size 101 needs n of
      // at least 104, yields 100 bytes from offset 4 and consumes 104. Size 1 passes with an empty
      // router info, which is left to the caller to refuse.
      if (n < 4 || n - 4 < size - 1) return std::nullopt;
      return done(RouterInfo{(p[3] & 1) != 0, input.subspan(4, size - 1)}, input, 3 + size);
    }
    case block_type::kI2np: {
      if (n < 3) return std::nullopt;
      const std::size_t size = be16(p + 1);
      // At least one payload byte must follow the 9 counted header bytes. This also keeps size - 9
      // below from wrapping.
      if (size < 10 || n - 3 < size) return std::nullopt;
      // The short header (size, type, id, expiration) is 11 bytes; its size counts 9 of them.
      auto frame = i2np::Message::parse_frame_short(input.subspan(1, 2 + size),
                                                    buffers != nullptr ? buffers->next(size - 9) : MessageBuffer());
      if (!frame) return std::nullopt;
      return done(I2np{std::move(frame->value)}, input, 3 + size);
    }
    case block_type::kTermination: {
      // 3 bytes of type and size, 8 of frame count and 1 of reason. A size above 9 means extra
      // data behind the reason, which is skipped once n is known to cover it.
      if (n < 12) return std::nullopt;
      const std::size_t size = be16(p + 1);
      std::size_t consumed = 12;
      if (size > 9) {
        if (n - 12 < size - 9) return std::nullopt;
        consumed += size - 9;
      }
      return done(Termination{be64(p + 3), p[11]}, input, consumed);
    }
    case block_type::kPadding: {
      if (n < 3) return std::nullopt;
      const std::size_t size = be16(p + 1);
      // Size 0 is valid here and gives an empty padding block of 3 bytes.
      if (n - 3 < size) return std::nullopt;
      return done(Padding{input.subspan(3, size)}, input, 3 + size);
    }
    default:
      return std::nullopt;
  }
}

bool MessageBlock::parse_multiple_into(std::span<const std::uint8_t> input, std::vector<MessageBlock>& out,
                                       MessageBufferCache* buffers) {
  out.clear();
  // A frame without blocks counts as a failure, so true means that out holds at least one.
  if (input.empty()) return false;
  while (!input.empty()) {
    auto parsed = parse(input, buffers);
    if (!parsed) {
      // Blocks read before the bad one are dropped too, so a caller can't act on part of a frame.
      out.clear();
      return false;
    }
    out.push_back(std::move(parsed->value));
    // A parsed block consumes at least 3 bytes, so the loop ends.
    input = parsed->rest;
  }
  return true;
}

bool MessageBlock::is_sole_i2np(std::span<const std::uint8_t> input) noexcept {
  // The length test comes first because the other two read the first three bytes. A 100-byte input
  // matches when its size field says 97. A size too small for a message still matches, and
  // parse_sole_i2np refuses it.
  return input.size() >= 3 && input[0] == block_type::kI2np && be16(input.data() + 1) == input.size() - 3;
}

std::optional<i2np::Message> MessageBlock::parse_sole_i2np(std::span<const std::uint8_t> input,
                                                           MessageBufferCache* buffers) {
  if (!is_sole_i2np(input)) return std::nullopt;
  const std::size_t size = input.size() - 3;
  // The same lower bound as in parse, so the shortcut and the full parser agree on short blocks.
  if (size < 10) return std::nullopt;
  auto frame = i2np::Message::parse_frame_short(input.subspan(1),
                                                buffers != nullptr ? buffers->next(size - 9) : MessageBuffer());
  if (!frame) return std::nullopt;
  return std::move(frame->value);
}

std::optional<std::vector<MessageBlock>> MessageBlock::parse_multiple(std::span<const std::uint8_t> input) {
  std::vector<MessageBlock> blocks;
  if (!parse_multiple_into(input, blocks)) return std::nullopt;
  return blocks;
}

std::vector<std::uint8_t> MessageBlock::new_router_info(std::span<const std::uint8_t> router_info) {
  std::vector<std::uint8_t> out(kRouterInfoHeaderLen + router_info.size());
  put_router_info_header(std::span<std::uint8_t, kRouterInfoHeaderLen>(out.data(), kRouterInfoHeaderLen),
                         router_info.size());
  std::copy(router_info.begin(), router_info.end(), out.begin() + kRouterInfoHeaderLen);
  return out;
}

void MessageBlock::put_router_info_header(std::span<std::uint8_t, kRouterInfoHeaderLen> out,
                                          std::size_t router_info_len) noexcept {
  // The flag byte is counted as well: 300 bytes of router info give 301, written as 01 2D. Beyond
  // 65,534 bytes the size would no longer fit its two bytes and would be cut off.
  const std::size_t size = router_info_len + 1;
  out[0] = block_type::kRouterInfo;
  out[1] = static_cast<std::uint8_t>(size >> 8);
  out[2] = static_cast<std::uint8_t>(size);
  out[3] = 0;
}

std::vector<std::uint8_t> MessageBlock::new_i2np_message(std::span<const std::uint8_t> short_message) {
  std::vector<std::uint8_t> out;
  out.reserve(short_message.size() + 1);
  // No size is written here: short_message must already begin with it, and its value must match
  // the bytes that follow.
  out.push_back(block_type::kI2np);
  out.insert(out.end(), short_message.begin(), short_message.end());
  return out;
}

// Router info and padding are shown by length, which keeps bytes chosen by a peer out of the log.
// A new alternative in Value needs its own lambda here, or the visit doesn't compile.
std::string MessageBlock::debug() const {
  return std::visit(
      error::Overloaded{
          [](const DateTime& b) { return fmt::format("MessageBlock::DateTime {{ timestamp: {} }}", b.timestamp); },
          [](const Options& b) {
            return fmt::format(
                "MessageBlock::Options {{ t_min: {}, t_max: {}, r_min: {}, r_max: {}, t_dmy: {}, r_dmy: {}, "
                "t_delay: {}, r_deay: {} }}",
                b.t_min, b.t_max, b.r_min, b.r_max, b.t_dmy, b.r_dmy, b.t_delay, b.r_deay);
          },
          [](const RouterInfo& b) {
            return fmt::format("MessageBlock::RouterInfo {{ floodfill: {}, router_info_len: {} }}", b.floodfill,
                               b.router_info.size());
          },
          [](const I2np& b) { return fmt::format("MessageBlock::I2NP {{ message: {} }}", b.message.debug()); },
          [](const Termination& b) {
            return fmt::format("MessageBlock::Termination {{ valid_frames: {}, reason: {} }}", b.valid_frames,
                               b.reason);
          },
          [](const Padding& b) { return fmt::format("MessageBlock::Padding {{ padding_len: {} }}", b.padding.size()); },
      },
      value_);
}

}  // namespace korvalen_core::transport::ntcp2
