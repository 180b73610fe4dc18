#pragma once
// The blocks NTCP2 carries after the handshake (and the RouterInfo block of SessionConfirmed):
// type u8, size u16 big endian, data. Parsers never read past their input and never throw.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-core/transport/message_buffers.hpp"

namespace korvalen_core::transport::ntcp2 {

namespace block_type {
inline constexpr std::uint8_t kDateTime = 0;
inline constexpr std::uint8_t kOptions = 1;
inline constexpr std::uint8_t kRouterInfo = 2;
inline constexpr std::uint8_t kI2np = 3;
inline constexpr std::uint8_t kTermination = 4;
inline constexpr std::uint8_t kPadding = 254;
}  // namespace block_type

class MessageBlock {
 public:
  struct DateTime {
    std::uint32_t timestamp;
  };
  struct Options {
    std::uint8_t t_min, t_max, r_min, r_max;
    std::uint16_t t_dmy, r_dmy, t_delay, r_deay;
  };
  struct RouterInfo {
    bool floodfill;
    std::span<const std::uint8_t> router_info;
  };
  struct I2np {
    i2np::Message message;
  };
  struct Termination {
    std::uint64_t valid_frames;
    std::uint8_t reason;
  };
  struct Padding {
    std::span<const std::uint8_t> padding;
  };
  using Value = std::variant<DateTime, Options, RouterInfo, I2np, Termination, Padding>;

  explicit MessageBlock(Value value) : value_(std::move(value)) {}

  // The first block and the bytes after it. With `buffers`, an I2NP message's payload is
  // copied into one of its kept buffers when one fits.
  static std::optional<primitives::Parsed<MessageBlock>> parse(std::span<const std::uint8_t> input,
                                                               MessageBufferCache* buffers = nullptr);
  // Every block of a decrypted frame, in order; nothing if any fails or bytes are left over.
  static std::optional<std::vector<MessageBlock>> parse_multiple(std::span<const std::uint8_t> input);
  // The same into `out`, which is cleared first and keeps its capacity (a session reuses one
  // for every frame); false, with `out` cleared, where parse_multiple gives nothing.
  static bool parse_multiple_into(std::span<const std::uint8_t> input, std::vector<MessageBlock>& out,
                                  MessageBufferCache* buffers = nullptr);

  // Whether `input` is exactly one I2NP block: its type byte and a size that spans the rest, as
  // every frame this system sends is.
  static bool is_sole_i2np(std::span<const std::uint8_t> input) noexcept;
  // The message of such a frame without the list of blocks around it; nothing where
  // parse_multiple_into gives nothing.
  static std::optional<i2np::Message> parse_sole_i2np(std::span<const std::uint8_t> input,
                                                      MessageBufferCache* buffers = nullptr);

  // Type 2, size n + 1, flag 0, the router info. n must be at most 65,534.
  static std::vector<std::uint8_t> new_router_info(std::span<const std::uint8_t> router_info);
  // The first four bytes of that block (type, size, flag) for a router info of `router_info_len`
  // bytes, so that a caller can place the router info behind them itself.
  static constexpr std::size_t kRouterInfoHeaderLen = 4;
  static void put_router_info_header(std::span<std::uint8_t, kRouterInfoHeaderLen> out,
                                     std::size_t router_info_len) noexcept;
  // Type 3 followed by the short-form message unchanged (it starts with its own size field).
  static std::vector<std::uint8_t> new_i2np_message(std::span<const std::uint8_t> short_message);

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value_); }

  // "MessageBlock::I2NP { ... }" and friends, for log fields.
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace korvalen_core::transport::ntcp2
