#pragma once
// SSU2 payload blocks: type (u8), size (u16 big-endian), body of `size` bytes.
//
// A payload parses whole or not at all. Every block's size must fit in what remains and cover
// the block's fixed part, and parsing always moves on by 3 + size. Blocks we do not act on are
// still parsed so the ones after them are reached; relay, peer-test, next-nonce, address and
// relay-tag blocks, and block types nobody has defined, become `Unsupported`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr std::size_t kBlockHeaderLen = 3;

enum class BlockType : std::uint8_t {
  DateTime = 0,
  Options = 1,
  RouterInfo = 2,
  I2Np = 3,
  FirstFragment = 4,
  FollowOnFragment = 5,
  Termination = 6,
  RelayRequest = 7,
  RelayResponse = 8,
  RelayIntro = 9,
  PeerTest = 10,
  NextNonce = 11,
  Ack = 12,
  Address = 13,
  RelayTagRequest = 15,
  RelayTag = 16,
  NewToken = 17,
  PathChallenge = 18,
  PathResponse = 19,
  FirstPacketNumber = 20,
  Congestion = 21,
  Padding = 254,
};

std::optional<BlockType> block_type_from_u8(std::uint8_t wire) noexcept;
std::string_view debug(BlockType type) noexcept;

using AckRange = std::pair<std::uint8_t, std::uint8_t>;  // (nack, ack)

struct Block {
  struct DateTime {
    std::uint32_t timestamp;
    bool operator==(const DateTime&) const = default;
  };
  struct Options {
    std::uint8_t t_min, t_max, r_min, r_max;
    std::uint16_t t_dmy, r_dmy, t_delay, r_deay;
    bool operator==(const Options&) const = default;
  };
  struct RouterInfo {
    primitives::RouterInfo router_info;
  };
  struct I2NP {
    i2np::Message message;
    bool operator==(const I2NP&) const = default;
  };
  struct FirstFragment {
    i2np::MessageType message_type;
    std::uint32_t message_id;
    std::uint32_t expiration;
    std::vector<std::uint8_t> fragment;
    bool operator==(const FirstFragment&) const = default;
  };
  struct FollowOnFragment {
    bool last;
    std::uint32_t message_id;
    std::uint8_t fragment_num;
    std::vector<std::uint8_t> fragment;
    bool operator==(const FollowOnFragment&) const = default;
  };
  struct Termination {
    std::uint64_t num_valid_pkts;
    std::uint8_t reason;
    bool operator==(const Termination&) const = default;
  };
  struct Ack {
    std::uint32_t ack_through;
    std::uint8_t num_acks;
    std::vector<AckRange> ranges;
    bool operator==(const Ack&) const = default;
  };
  struct Address {
    korvalen_base::net::SocketAddr address;
    bool operator==(const Address&) const = default;
  };
  struct NewToken {
    std::uint32_t expires;
    std::uint64_t token;
    bool operator==(const NewToken&) const = default;
  };
  struct PathChallenge {
    std::vector<std::uint8_t> challenge;
    bool operator==(const PathChallenge&) const = default;
  };
  struct PathResponse {
    std::vector<std::uint8_t> response;
    bool operator==(const PathResponse&) const = default;
  };
  struct FirstPacketNumber {
    std::uint32_t first_pkt_num;
    bool operator==(const FirstPacketNumber&) const = default;
  };
  struct Congestion {
    std::uint8_t flag;
    bool operator==(const Congestion&) const = default;
  };
  struct Padding {
    std::vector<std::uint8_t> padding;
    bool operator==(const Padding&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };

  using Value = std::variant<DateTime, Options, RouterInfo, I2NP, FirstFragment, FollowOnFragment, Termination, Ack,
                             Address, NewToken, PathChallenge, PathResponse, FirstPacketNumber, Congestion, Padding,
                             Unsupported>;
  Value value;

  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }

  // Where the payloads of I2NP blocks are copied: a buffer (emptied, its room kept) for a
  // payload of `len` bytes, or one without room, which the copy then allocates.
  class PayloadStorage {
   public:
    virtual std::vector<std::uint8_t> next(std::size_t len) = 0;

   protected:
    ~PayloadStorage() = default;
  };

  // The blocks in payload order; nothing when the payload is empty or any block fails.
  static std::optional<std::vector<Block>> parse_multiple(std::span<const std::uint8_t> payload);
  // The same into `blocks` (emptied first, its room reused): false where parse_multiple has
  // nothing, and then `blocks` holds no block. The payloads of I2NP blocks go into buffers
  // from `storage` when there is one.
  static bool parse_multiple_into(std::span<const std::uint8_t> payload, std::vector<Block>& blocks,
                                  PayloadStorage* storage = nullptr);

  // Wire bytes of a DateTime, Ack, Address or Padding block; any other kind is an invariant
  // violation.
  static std::vector<std::uint8_t> serialize(const Block& block);
  void serialize_into(std::vector<std::uint8_t>& out) const;
  std::size_t serialized_len() const;

  std::string debug() const;
};

// Writes an Ack block: type 12, size 5 + 2 x ranges, ack-through, count, the pairs.
void write_ack_block(std::vector<std::uint8_t>& out, std::uint32_t ack_through, std::uint8_t num_acks,
                     std::span<const AckRange> ranges);

}  // namespace korvalen_core::transport::ssu2
