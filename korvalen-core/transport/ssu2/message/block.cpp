/*
 * Turns an SSU2 payload into typed blocks, and blocks back into wire bytes or log text.
 * Block::parse_multiple_into drives the parsing: it hands the rest of the payload to parse_one,
 * which reads the header, checks the size and builds one block, then it steps over that block by
 * its size field. One PayloadNotes serves the whole loop: parse_one counts repeatable oddities in
 * it, and it is logged on the way out whether the payload parsed or failed. Writing goes through
 * serialize_into, which appends to a vector that serialize has sized with serialized_len;
 * write_ack_block does the same job for an Ack without needing a Block.
 */
#include "korvalen-core/transport/ssu2/message/block.hpp"

#include <string>

#include <fmt/format.h>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/error/overloaded.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

using Bytes = std::span<const std::uint8_t>;

// An owning copy, so that the block does not depend on the datagram buffer it was parsed from.
std::vector<std::uint8_t> copy_of(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// What the blocks of one payload gave to warn about and that may repeat in every block: one
// sender can pack hundreds of blocks into a datagram, so each is told once per payload, with its
// count and the first block's type.
struct PayloadNotes {
  // Counts blocks of unknown type, including one whose size does not fit and so fails the payload.
  std::size_t unrecognized = 0;
  std::uint8_t first_unrecognized = 0;
  // Counts blocks of a known type that parse_one turns into Unsupported, again before their size
  // is checked.
  std::size_t ignored = 0;
  BlockType first_ignored = BlockType::Padding;
  // RouterInfo blocks with flag bit 0x01 set. The request is dropped but the router info itself is
  // still parsed.
  std::size_t flood_requests = 0;
  std::size_t odd_ranges = 0;
  // Length in bytes of the first odd range part, not a number of pairs: an Ack of size 8 leaves 8
  // - 5 = 3 here.
  std::size_t first_odd_ranges = 0;

  // Each counter that is still zero stays silent, so the placeholder values of the first_ fields
  // do not reach the log.
  void log() const {
    if (unrecognized > 0) {
      KLOG_WARN_LIMITED(kMessageTarget, "unrecognized ssu2 block type", KV("block_type", first_unrecognized),
                        KV("num_blocks", unrecognized));
    }
    if (ignored > 0) {
      KLOG_WARN_LIMITED(kMessageTarget, "ignoring block", KV("block_type", debug(first_ignored)),
                        KV("num_blocks", ignored));
    }
    if (flood_requests > 0) {
      KLOG_WARN_LIMITED(kMessageTarget, "ignoring flood request for received router info",
                        KV("num_blocks", flood_requests));
    }
    if (odd_ranges > 0) {
      KLOG_WARN_LIMITED(kMessageTarget, "invalid nack/ack range count", KV("num_ranges", first_odd_ranges),
                        KV("num_blocks", odd_ranges));
    }
  }
};

// One block at the front of `input` (at least the 3 header bytes), or nothing.
std::optional<Block> parse_one(Bytes input, PayloadNotes& notes, Block::PayloadStorage* storage) {
  // The caller guarantees 3 bytes; with fewer, these reads would run past the input and the
  // subtraction below would wrap around.
  const std::uint8_t type = input[0];
  const std::size_t size = get_u16_be(input.data() + 1);
  const std::size_t remaining = input.size();  // type and size bytes included
  // The size field counts the body alone. With 10 bytes remaining, a size of 7 fits and a size of
  // 8 does not.
  const bool fits = size <= remaining - kBlockHeaderLen;
  // When the size does not fit, the body is empty instead of cut short, so each case has to test
  // `fits` before it reads from it. Testing `size` alone is not enough, because that is just the
  // sender's claim.
  const Bytes body = fits ? input.subspan(kBlockHeaderLen, size) : Bytes();
  const auto known = block_type_from_u8(type);

  if (!known) {
    // The post-increment makes the first unknown block store its type, while later ones just add
    // to the count.
    if (notes.unrecognized++ == 0) notes.first_unrecognized = type;
    if (!fits) return std::nullopt;
    // An unknown type that fits is no failure: the caller can still step over it by its size and
    // reach the blocks behind it.
    return Block{Block::Unsupported{}};
  }

  switch (*known) {
    case BlockType::DateTime:
      // The fixed part is a minimum, here as in the other fixed-size cases. A DateTime of size 6
      // gives its first 4 bytes as the timestamp, and the other 2 are skipped when the caller
      // moves on by the full size.
      if (size < 4 || !fits) return std::nullopt;
      return Block{Block::DateTime{get_u32_be(body.data())}};

    case BlockType::Options:
      // Four single bytes and four 16-bit values make the 12 bytes.
      if (size < 12 || !fits) return std::nullopt;
      return Block{Block::Options{body[0], body[1], body[2], body[3], get_u16_be(&body[4]), get_u16_be(&body[6]),
                                  get_u16_be(&body[8]), get_u16_be(&body[10])}};

    case BlockType::RouterInfo: {
      // Tested ahead of the general size check so that an empty block gets its own warning.
      if (size == 0) {
        KLOG_WARN_LIMITED(kMessageTarget, "received empty `RouterInfo` message");
        return std::nullopt;
      }
      // Two bytes come before the router info: the flag and one more that is not read.
      if (size < 2 || !fits) return std::nullopt;
      const std::uint8_t flag = body[0];
      if (flag & 0x01) ++notes.flood_requests;
      // Compressed data is not unpacked here, and as nothing is returned, the whole payload fails
      // with this block.
      if (flag & 0x02) {
        KLOG_WARN_LIMITED(kMessageTarget, "ignoring gzip-compressed router info");
        return std::nullopt;
      }
      auto info = primitives::RouterInfo::parse(body.subspan(2));
      if (!info) {
        KLOG_WARN_LIMITED(kMessageTarget, "malformed router info");
        return std::nullopt;
      }
      return Block{Block::RouterInfo{std::move(*info)}};
    }

    case BlockType::I2Np: {
      // The block's size field is the message's own short-header size field.
      if (size <= 9 || !fits) return std::nullopt;
      // The buffer is asked for the message payload alone: a block of size 109 asks for 109 - 9 =
      // 100 bytes. Without storage an empty vector goes in.
      auto room = storage != nullptr ? storage->next(size - 9) : std::vector<std::uint8_t>();
      // The frame starts at input[1], the size field, and skips the block type byte, hence 2 +
      // size bytes.
      auto message = i2np::Message::parse_frame_short(input.subspan(1, 2 + size), std::move(room));
      if (!message) return std::nullopt;
      return Block{Block::I2NP{std::move(message->value)}};
    }

    case BlockType::FirstFragment: {
      // 3 header bytes plus 9 fixed ones (type, message id, expiration). This makes input[3]
      // readable before the size has been judged.
      if (remaining < 12) return std::nullopt;
      // Read from `input` and not from `body`, which is empty when the size does not fit; for a
      // block that fits, input[3] is body[0].
      const auto message_type = i2np::message_type_from_u8(input[3]);
      if (!message_type) {
        KLOG_WARN_LIMITED(kMessageTarget, "invalid message type for first fragment", KV("message_type", input[3]));
        return std::nullopt;
      }
      // Exactly 9 would be the fixed part with no fragment data behind it.
      if (size <= 9) {
        KLOG_WARN_LIMITED(kMessageTarget, "first fragment is empty");
        return std::nullopt;
      }
      if (!fits) {
        KLOG_WARN_LIMITED(kMessageTarget, "first fragment message is too short");
        return std::nullopt;
      }
      return Block{Block::FirstFragment{*message_type, get_u32_be(&body[1]), get_u32_be(&body[5]),
                                        copy_of(body.subspan(9))}};
    }

    case BlockType::FollowOnFragment: {
      // 3 header bytes plus 5 fixed ones: the fragment byte and the message id.
      if (remaining < 8) return std::nullopt;
      if (size <= 5) {
        KLOG_WARN_LIMITED(kMessageTarget, "follow-on fragment is empty");
        return std::nullopt;
      }
      if (!fits) {
        KLOG_WARN_LIMITED(kMessageTarget, "follow-on fragment message is too short");
        return std::nullopt;
      }
      // The low bit marks the last fragment and the upper seven hold its number: 0x07 means
      // fragment 3, and it is the last.
      const std::uint8_t fragment_byte = body[0];
      return Block{Block::FollowOnFragment{(fragment_byte & 1) != 0, get_u32_be(&body[1]),
                                           static_cast<std::uint8_t>(fragment_byte >> 1), copy_of(body.subspan(5))}};
    }

    case BlockType::Termination:
      // 8 bytes of packet count and 1 byte of reason. The reason stays a raw number, so unknown
      // codes do not fail the payload.
      if (size < 9 || !fits) return std::nullopt;
      return Block{Block::Termination{get_u64_be(body.data()), body[8]}};

    case BlockType::Ack: {
      if (size < 5 || !fits) return std::nullopt;
      Block::Ack ack{get_u32_be(body.data()), body[4], {}};
      // What follows the 4-byte ack_through and the 1-byte count is a list of two-byte pairs.
      const std::size_t range_bytes = size - 5;
      // Half a pair cannot be read, so the ranges are dropped as a whole. The Ack itself is kept
      // with an empty list, and the payload goes on parsing.
      if (range_bytes % 2 != 0) {
        if (notes.odd_ranges++ == 0) notes.first_odd_ranges = range_bytes;
        return Block{std::move(ack)};
      }
      ack.ranges.reserve(range_bytes / 2);
      // The even length keeps body[i + 1] in bounds. Size 9 leaves 4 range bytes and gives two
      // pairs, at i = 5 and i = 7.
      for (std::size_t i = 5; i < size; i += 2) ack.ranges.emplace_back(body[i], body[i + 1]);
      return Block{std::move(ack)};
    }

    case BlockType::NewToken:
      if (size < 12 || !fits) return std::nullopt;
      return Block{Block::NewToken{get_u32_be(body.data()), get_u64_be(&body[4])}};

    case BlockType::PathChallenge:
      // There is no minimum size here: an empty challenge parses to an empty vector, as do an
      // empty response and empty padding.
      if (!fits) return std::nullopt;
      return Block{Block::PathChallenge{copy_of(body)}};

    case BlockType::PathResponse:
      if (!fits) return std::nullopt;
      return Block{Block::PathResponse{copy_of(body)}};

    case BlockType::FirstPacketNumber:
      if (size < 4 || !fits) return std::nullopt;
      return Block{Block::FirstPacketNumber{get_u32_be(body.data())}};

    case BlockType::Congestion:
      if (size < 1 || !fits) return std::nullopt;
      return Block{Block::Congestion{body[0]}};

    case BlockType::Padding:
      if (!fits) return std::nullopt;
      return Block{Block::Padding{copy_of(body)}};

    case BlockType::RelayRequest:
    case BlockType::RelayResponse:
    case BlockType::RelayIntro:
    case BlockType::PeerTest:
    case BlockType::NextNonce:
    case BlockType::Address:
    case BlockType::RelayTagRequest:
    case BlockType::RelayTag:
      // Counted before the size check, so that the log names the block type even when this block
      // makes the payload fail.
      if (notes.ignored++ == 0) notes.first_ignored = *known;
      if (!fits) return std::nullopt;
      return Block{Block::Unsupported{}};
  }
  // The switch names each enumerator and has no default, so this is not reached for types that
  // come from block_type_from_u8.
  return std::nullopt;
}

// Writes the low 16 bits of `size`, high byte first: 300 becomes 01 2C. The caller has to keep the
// body within 65,535 bytes and then append exactly `size` bytes.
void put_block_header(std::vector<std::uint8_t>& out, BlockType type, std::size_t size) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(size >> 8));
  out.push_back(static_cast<std::uint8_t>(size));
}

// Big-endian: the shifts are 24, 16, 8 and 0.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}

std::string bytes_len(std::string_view name, std::string_view field, std::size_t len) {
  return fmt::format("Block::{} {{ {}: {} }}", name, field, len);
}

}  // namespace

std::optional<BlockType> block_type_from_u8(std::uint8_t wire) noexcept {
  // 14 lies inside the accepted range but has no enumerator, so it has to be turned away before
  // the cast below.
  if (wire == 14) return std::nullopt;
  if (wire <= 21 || wire == 254) return static_cast<BlockType>(wire);
  return std::nullopt;
}

std::string_view debug(BlockType type) noexcept {
  switch (type) {
    case BlockType::DateTime: return "DateTime";
    case BlockType::Options: return "Options";
    case BlockType::RouterInfo: return "RouterInfo";
    case BlockType::I2Np: return "I2Np";
    case BlockType::FirstFragment: return "FirstFragment";
    case BlockType::FollowOnFragment: return "FollowOnFragment";
    case BlockType::Termination: return "Termination";
    case BlockType::RelayRequest: return "RelayRequest";
    case BlockType::RelayResponse: return "RelayResponse";
    case BlockType::RelayIntro: return "RelayIntro";
    case BlockType::PeerTest: return "PeerTest";
    case BlockType::NextNonce: return "NextNonce";
    case BlockType::Ack: return "Ack";
    case BlockType::Address: return "Address";
    case BlockType::RelayTagRequest: return "RelayTagRequest";
    case BlockType::RelayTag: return "RelayTag";
    case BlockType::NewToken: return "NewToken";
    case BlockType::PathChallenge: return "PathChallenge";
    case BlockType::PathResponse: return "PathResponse";
    case BlockType::FirstPacketNumber: return "FirstPacketNumber";
    case BlockType::Congestion: return "Congestion";
    case BlockType::Padding: return "Padding";
  }
  // Reached just for a value cast from a number without an enumerator, such as 14.
  return "Unknown";
}

// Without a PayloadStorage, I2NP payloads get a fresh vector each.
std::optional<std::vector<Block>> Block::parse_multiple(std::span<const std::uint8_t> payload) {
  std::vector<Block> blocks;
  if (!parse_multiple_into(payload, blocks)) return std::nullopt;
  return blocks;
}

bool Block::parse_multiple_into(std::span<const std::uint8_t> payload, std::vector<Block>& blocks,
                                PayloadStorage* storage) {
  // Emptying first means that an empty payload also leaves no blocks from an earlier call; clear()
  // keeps the capacity for reuse.
  blocks.clear();
  if (payload.empty()) return false;
  // Made anew for each payload, so counts do not carry over from one datagram to the next.
  PayloadNotes notes;
  while (!payload.empty()) {
    // One or two stray bytes at the end cannot hold a header, and they fail the payload even
    // though the blocks before them were good.
    if (payload.size() < kBlockHeaderLen) {
      notes.log();
      blocks.clear();
      return false;
    }
    auto block = parse_one(payload, notes, storage);
    if (!block) {
      notes.log();
      blocks.clear();
      return false;
    }
    // The step below takes at least the 3 header bytes off the payload, so the loop ends even when
    // the blocks have empty bodies.
    blocks.push_back(std::move(*block));
    // parse_one succeeds only for a size that fits.
    payload = payload.subspan(kBlockHeaderLen + get_u16_be(payload.data() + 1));
  }
  notes.log();
  return true;
}

void write_ack_block(std::vector<std::uint8_t>& out, std::uint32_t ack_through, std::uint8_t num_acks,
                     std::span<const AckRange> ranges) {
  // The size covers 4 bytes of ack_through, the count and two bytes per range: three ranges give 5
  // + 6 = 11.
  put_block_header(out, BlockType::Ack, 5 + 2 * ranges.size());
  put_u32(out, ack_through);
  out.push_back(num_acks);
  for (const auto& [nack, ack] : ranges) {
    out.push_back(nack);
    out.push_back(ack);
  }
}

// Has to agree with the sizes written by serialize_into. Kinds that cannot be serialized give 0.
std::size_t Block::serialized_len() const {
  if (is<DateTime>()) return kBlockHeaderLen + 4;
  if (const auto* v = get<Ack>()) return kBlockHeaderLen + 5 + 2 * v->ranges.size();
  // 2 bytes of port plus 4 bytes of IPv4 or 16 bytes of IPv6 address.
  if (const auto* v = get<Address>()) return kBlockHeaderLen + (v->address.ip().is_v4() ? 6 : 18);
  if (const auto* v = get<Padding>()) return kBlockHeaderLen + v->padding.size();
  return 0;
}

// Appends to `out` without clearing it, so several blocks can be written one after another.
void Block::serialize_into(std::vector<std::uint8_t>& out) const {
  std::visit(error::Overloaded{
                 [&](const DateTime& v) {
                   put_block_header(out, BlockType::DateTime, 4);
                   put_u32(out, v.timestamp);
                 },
                 [&](const Ack& v) { write_ack_block(out, v.ack_through, v.num_acks, v.ranges); },
                 [&](const Address& v) {
                   const bool v4 = v.address.ip().is_v4();
                   put_block_header(out, BlockType::Address, v4 ? 6 : 18);
                   out.push_back(static_cast<std::uint8_t>(v.address.port() >> 8));
                   out.push_back(static_cast<std::uint8_t>(v.address.port()));
                   const auto& ip = v.address.ip().bytes();
                   // The length is chosen by address family, to match the 6 or 18 announced in the
                   // header.
                   out.insert(out.end(), ip.begin(), ip.begin() + (v4 ? 4 : 16));
                 },
                 [&](const Padding& v) {
                   put_block_header(out, BlockType::Padding, v.padding.size());
                   out.insert(out.end(), v.padding.begin(), v.padding.end());
                 },
                 [&](const RouterInfo&) { error::invariant_failed("not yet implemented"); },
                 [&](const auto&) {
                   // The catch-all for kinds without a lambda of their own; a new kind added to
                   // Value lands here too. The string is a named local so that c_str() stays valid
                   // during the call.
                   const std::string what = "not yet implemented: unsupported block type: " + debug();
                   error::invariant_failed(what.c_str());
                 },
             },
             value);
}

std::vector<std::uint8_t> Block::serialize(const Block& block) {
  std::vector<std::uint8_t> out;
  out.reserve(block.serialized_len());
  block.serialize_into(out);
  return out;
}

// There is no catch-all, so a new kind in Value will not compile until it gets a lambda here.
// Fragments, challenges, responses and padding are shown by length, which keeps raw peer bytes out
// of the text.
std::string Block::debug() const {
  return std::visit(
      error::Overloaded{
          [](const DateTime& v) { return fmt::format("Block::DateTime {{ timestamp: {} }}", v.timestamp); },
          [](const Options& v) {
            return fmt::format(
                "Block::Options {{ t_min: {}, t_max: {}, r_min: {}, r_max: {}, t_dmy: {}, r_dmy: {}, t_delay: {}, "
                "r_deay: {} }}",
                v.t_min, v.t_max, v.r_min, v.r_max, v.t_dmy, v.r_dmy, v.t_delay, v.r_deay);
          },
          [](const RouterInfo&) { return std::string("Block::RouterInfo"); },
          [](const I2NP& v) { return fmt::format("Block::I2NP {{ message: {} }}", v.message.debug()); },
          [](const FirstFragment& v) {
            return fmt::format(
                "Block::FirstFragment {{ message_type: {}, message_id: {}, expiration: {}, fragment_len: {} }}",
                i2np::debug(v.message_type), v.message_id, v.expiration, v.fragment.size());
          },
          [](const FollowOnFragment& v) {
            return fmt::format(
                "Block::FollowOnFragment {{ last: {}, message_id: {}, fragment_num: {}, fragment_len: {} }}", v.last,
                v.message_id, v.fragment_num, v.fragment.size());
          },
          [](const Termination& v) {
            return fmt::format("Block::Termination {{ num_valid_pkts: {}, reason: {} }}", v.num_valid_pkts, v.reason);
          },
          [](const Ack& v) {
            std::string ranges;
            for (const auto& [nack, ack] : v.ranges) {
              if (!ranges.empty()) ranges += ", ";
              ranges += fmt::format("({}, {})", nack, ack);
            }
            return fmt::format("Block::Ack {{ ack_through: {}, num_acks: {}, ranges: [{}] }}", v.ack_through,
                               v.num_acks, ranges);
          },
          [](const Address& v) { return fmt::format("Block::Address {{ address: {} }}", v.address.to_string()); },
          [](const NewToken& v) {
            return fmt::format("Block::NewToken {{ expires: {}, token: {} }}", v.expires, v.token);
          },
          [](const PathChallenge& v) { return bytes_len("PathChallenge", "challenge_len", v.challenge.size()); },
          [](const PathResponse& v) { return bytes_len("PathResponse", "response_len", v.response.size()); },
          [](const FirstPacketNumber& v) {
            return fmt::format("Block::FirstPacketNumber {{ first_pkt_num: {} }}", v.first_pkt_num);
          },
          [](const Congestion& v) { return fmt::format("Block::Congestion {{ flag: {} }}", v.flag); },
          [](const Padding& v) { return bytes_len("Padding", "padding_len", v.padding.size()); },
          [](const Unsupported&) { return std::string("Unsupported"); },
      },
      value);
}

}  // namespace korvalen_core::transport::ssu2
