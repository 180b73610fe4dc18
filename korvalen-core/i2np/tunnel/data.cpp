/*
 * Splits an outgoing message into fixed-size plaintext tunnel messages and reads such fragments
 * back. On the way out, a `with_*` call stores the delivery and the message, then `build` writes
 * either one unfragmented message or a first fragment and numbered follow-ons, all through
 * `write_message`. On the way in, `EncryptedTunnelData` splits the outer frame into views without
 * decrypting it, and `TunnelData::parse` walks the fragments once a caller has decrypted the body
 * and removed everything up to the zero byte. Checking the checksum and joining fragments are left
 * to the caller.
 */
#include "korvalen-core/i2np/tunnel/data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2np::tunnel {

namespace {

namespace wire = primitives::wire;

constexpr std::uint8_t kFollowOn = 0x80;
constexpr std::uint8_t kFragmented = 0x08;
constexpr std::uint8_t kLastFragment = 0x01;
// 1028 - 24 header - 1 zero byte - 5 flag and message id - 2 size = 996, so a full follow-on has
// no padding.
constexpr std::size_t kFollowOnPayloadLen = 996;
constexpr std::size_t kHeaderLen = 4 + 16 + 4;  // tunnel id, IV, checksum

// Must agree with what `write_first_instructions` emits, since `build` derives fragment and
// padding sizes from it. Tunnel is 1 flag + 4 id + 32 hash = 37. The message id of a fragmented
// message isn't counted.
std::size_t instructions_len(DeliveryKind kind) noexcept {
  switch (kind) {
    case DeliveryKind::Local: return 1;
    case DeliveryKind::Router: return 33;
    case DeliveryKind::Tunnel: return 37;
  }
  return 1;
}

// The delivery part of first-fragment instructions: flag, tunnel id, hash.
std::size_t write_first_instructions(std::uint8_t* out, const TunnelDeliveryInstructions& instructions,
                                     bool fragmented) {
  std::size_t n = 0;
  // The enum values are wire values, placed in bits 5 and 6: a fragmented Tunnel delivery gives 1
  // << 5 | 0x08 = 0x28.
  out[n++] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(instructions.kind) << 5 | (fragmented ? kFragmented : 0));
  if (instructions.kind == DeliveryKind::Tunnel) {
    wire::store_be32(out + n, instructions.tunnel);
    n += 4;
  }
  if (instructions.kind != DeliveryKind::Local) {
    std::copy(instructions.hash.begin(), instructions.hash.end(), out + n);
    n += 32;
  }
  return n;
}

// One 1,028-byte tunnel message: tunnel id, IV, checksum, padding, zero byte, instructions,
// fragment size, fragment.
std::vector<std::uint8_t> write_message(primitives::TunnelId tunnel_id, std::span<const std::uint8_t> instructions,
                                        std::span<const std::uint8_t> fragment, std::size_t padding_len,
                                        std::span<const std::uint8_t, kTunnelDataLen> padding, crypto::RandomFill fill) {
  // The copies below rely on the caller's lengths: 24 + padding + 1 + instructions + 2 + fragment
  // must equal 1,028.
  std::vector<std::uint8_t> out(kTunnelDataLen);
  wire::store_be32(out.data(), tunnel_id.value());
  std::array<std::uint8_t, 20> random;
  // The last four bytes only choose a padding offset; without padding they stay uninitialised and
  // unread.
  fill(std::span(random).first(padding_len > 0 ? 20 : 16));
  std::copy_n(random.begin(), 16, out.begin() + 4);
  std::size_t at = kHeaderLen;
  if (padding_len > 0) {
    const std::uint32_t r = wire::load_be32(&random[16]);
    // The modulus keeps offset + padding_len below 1,028, inside the pool. The largest padding,
    // 1,000 bytes for an empty local message, still leaves 28 offsets.
    const std::size_t offset = r % (kTunnelDataLen - padding_len);
    std::copy_n(padding.begin() + offset, padding_len, out.begin() + at);
    at += padding_len;
  }
  // Marks the end of the padding, which is why a zero inside the pool would make a receiver start
  // reading fragments too early.
  out[at++] = 0x00;
  const std::size_t tail = at;
  std::copy(instructions.begin(), instructions.end(), out.begin() + at);
  at += instructions.size();
  wire::store_be16(&out[at], static_cast<std::uint16_t>(fragment.size()));
  at += 2;
  std::copy(fragment.begin(), fragment.end(), out.begin() + at);
  // Computed last because it covers the final bytes after the zero byte, followed by the IV. The
  // padding isn't covered.
  const auto digest = crypto::sha256({std::span<const std::uint8_t>(out).subspan(tail),
                                      std::span<const std::uint8_t>(out).subspan(4, 16)});
  std::copy_n(digest.begin(), 4, out.begin() + 20);
  return out;
}

// Reads fields in the order `write_first_instructions` writes them, tunnel id before hash. Type 3
// is refused, as is a truncated field.
std::optional<TunnelDeliveryInstructions> read_delivery(std::uint8_t flag, wire::ByteReader& reader) {
  switch ((flag >> 5) & 0x03) {
    case 0: return TunnelDeliveryInstructions::local();
    case 1: {
      const auto tunnel = reader.u32();
      const auto hash = reader.take_fixed<32>();
      if (!tunnel || !hash) return std::nullopt;
      return TunnelDeliveryInstructions::to_tunnel(*tunnel, *hash);
    }
    case 2: {
      const auto hash = reader.take_fixed<32>();
      if (!hash) return std::nullopt;
      return TunnelDeliveryInstructions::router(*hash);
    }
    default: return std::nullopt;
  }
}

std::string_view kind_name(DeliveryKind kind) noexcept {
  switch (kind) {
    case DeliveryKind::Local: return "Local";
    case DeliveryKind::Router: return "Router";
    case DeliveryKind::Tunnel: return "Tunnel";
  }
  return "Local";
}

}  // namespace

std::optional<EncryptedTunnelData> EncryptedTunnelData::parse(std::span<const std::uint8_t> input) {
  auto frame = parse_frame(input);
  if (!frame) return std::nullopt;
  return frame->value;
}

// Length is the only check: the body is still encrypted, so any 1,028 bytes make a frame.
EncryptedTunnelData::Frame EncryptedTunnelData::parse_frame(std::span<const std::uint8_t> input) {
  if (input.size() < kTunnelDataLen) return err(FrameError::Incomplete);
  return primitives::Parsed<EncryptedTunnelData>{
      EncryptedTunnelData{primitives::TunnelId(wire::load_be32(input.data())), input.subspan<4, 16>(),
                          input.subspan<20, kEncryptedLen>()},
      input.subspan(kTunnelDataLen)};
}

bool TunnelDeliveryInstructions::operator==(const TunnelDeliveryInstructions& other) const noexcept {
  // Spans have no `==`, so the hash bytes are compared here; the defaulted comparisons in
  // namespace `kind` depend on this.
  return kind == other.kind && tunnel == other.tunnel &&
         std::equal(hash.begin(), hash.end(), other.hash.begin(), other.hash.end());
}

std::string TunnelDeliveryInstructions::debug() const {
  switch (kind) {
    case DeliveryKind::Local: return "Local";
    case DeliveryKind::Router: return fmt::format("Router {{ hash: {} }}", crypto::base64_encode(hash));
    case DeliveryKind::Tunnel:
      return fmt::format("Tunnel {{ tunnel: {}, hash: {} }}", tunnel, crypto::base64_encode(hash));
  }
  return "Local";
}

OwnedDeliveryInstructions OwnedDeliveryInstructions::from_borrowed(const TunnelDeliveryInstructions& instructions) {
  OwnedDeliveryInstructions owned;
  owned.kind = instructions.kind;
  owned.tunnel = instructions.tunnel;
  // A Local delivery has an empty hash, so nothing is copied and the array stays zero, which keeps
  // Local values equal.
  std::copy_n(instructions.hash.begin(), std::min<std::size_t>(32, instructions.hash.size()), owned.hash.begin());
  return owned;
}

std::string OwnedDeliveryInstructions::debug() const {
  switch (kind) {
    case DeliveryKind::Local: return "OwnedDeliveryInstructions::Local";
    case DeliveryKind::Router: return "OwnedDeliveryInstructions::Router { .. }";
    case DeliveryKind::Tunnel: return fmt::format("OwnedDeliveryInstructions::Tunnel {{ tunnel: {}, .. }}", tunnel);
  }
  return std::string(kind_name(kind));
}

// One malformed or truncated fragment discards the whole result, including fragments already read.
std::optional<TunnelData> TunnelData::parse(std::span<const std::uint8_t> input) {
  if (input.empty()) return std::nullopt;
  wire::ByteReader reader(input);
  TunnelData data;
  while (!reader.empty()) {
    const std::uint8_t flag = *reader.u8();
    MessageKind message_kind;
    if (flag & kFollowOn) {
      const auto message_id = reader.u32();
      if (!message_id) return std::nullopt;
      // Bits 1 to 6 hold the number: 0x85 is the last fragment, number 2.
      const auto number = static_cast<std::uint8_t>((flag >> 1) & 0x3f);
      if (flag & kLastFragment) {
        message_kind = kind::LastFragment{*message_id, number};
      } else {
        message_kind = kind::MiddleFragment{*message_id, number};
      }
    } else {
      // The delay and extended-options bits are never set by us and are ignored here.
      auto instructions = read_delivery(flag, reader);
      if (!instructions) return std::nullopt;
      if (flag & kFragmented) {
        const auto message_id = reader.u32();
        if (!message_id) return std::nullopt;
        message_kind = kind::FirstFragment{*message_id, *instructions};
      } else {
        message_kind = kind::Unfragmented{*instructions};
      }
    }
    const auto size = reader.u16();
    // A missing size also yields nullopt, so the next check covers both a cut-off size field and a
    // payload longer than the input.
    const auto payload = size ? reader.take(*size) : std::nullopt;
    if (!payload) return std::nullopt;
    data.fragments.push_back(TunnelDataFragment{message_kind, *payload});
  }
  return data;
}

TunnelDataBuilder& TunnelDataBuilder::with_local_delivery(std::span<const std::uint8_t> message) {
  instructions_ = TunnelDeliveryInstructions::local();
  message_ = message;
  return *this;
}

// The hash is kept as a view like the message, so both must outlive `build`. A later `with_*` call
// replaces both.
TunnelDataBuilder& TunnelDataBuilder::with_router_delivery(std::span<const std::uint8_t, 32> hash,
                                                           std::span<const std::uint8_t> message) {
  instructions_ = TunnelDeliveryInstructions::router(hash);
  message_ = message;
  return *this;
}

TunnelDataBuilder& TunnelDataBuilder::with_tunnel_delivery(std::span<const std::uint8_t, 32> hash,
                                                           primitives::TunnelId tunnel_id,
                                                           std::span<const std::uint8_t> message) {
  instructions_ = TunnelDeliveryInstructions::to_tunnel(tunnel_id.value(), hash);
  message_ = message;
  return *this;
}

std::size_t TunnelDataBuilder::max_message_len(DeliveryKind kind) noexcept {
  // The first fragment loses 4 of its 1,001 bytes to the message id. For Router: 997 - 33 + 63 *
  // 996 = 63,712.
  return 997 - instructions_len(kind) + kMaxFollowOnFragments * kFollowOnPayloadLen;
}

ErrorOr<std::vector<std::vector<std::uint8_t>>> TunnelDataBuilder::build(
    std::span<const std::uint8_t, kTunnelDataLen> padding, crypto::RandomFill fill) {
  if (fill == nullptr) fill = primitives::fill_secure_random;
  if (!instructions_) error::invariant_failed("message to exist");
  // Taking the state out makes it single-use: another build needs a new `with_*` call, even after
  // InvalidData.
  const auto instructions = *std::exchange(instructions_, std::nullopt);
  const auto message = std::exchange(message_, {});
  const std::size_t len = instructions_len(instructions.kind);
  if (message.size() > max_message_len(instructions.kind)) return err(Error(Error::InvalidData{}));

  // Sized for the longest case, 37 bytes of Tunnel instructions plus the 4-byte message id.
  std::array<std::uint8_t, 41> header{};
  std::vector<std::vector<std::uint8_t>> out;
  // 1028 - 24 - 1 - 2 = 1001, so up to 1,000 bytes for Local or 964 for Tunnel go out whole, with
  // padding filling the gap.
  if (message.size() <= 1001 - len) {
    const std::size_t n = write_first_instructions(header.data(), instructions, false);
    out.push_back(write_message(next_tunnel_id_, std::span(header).first(n), message, 1001 - len - message.size(),
                                padding, fill));
    return out;
  }

  std::array<std::uint8_t, 4> id_bytes;
  fill(id_bytes);
  const std::uint32_t message_id = wire::load_be32(id_bytes.data());
  const std::size_t first_len = 997 - len;
  // Rounds up. The message is longer than 1001 - len here, so the subtraction can't wrap and at
  // least 5 bytes remain for a last fragment. A local message of 2,000 bytes puts 996 in the first
  // fragment, then (1004 + 995) / 996 = 2 follow-ons of 996 and 8 bytes.
  const std::size_t follow_ons = (message.size() - first_len + kFollowOnPayloadLen - 1) / kFollowOnPayloadLen;
  out.reserve(1 + follow_ons);

  std::size_t n = write_first_instructions(header.data(), instructions, true);
  wire::store_be32(&header[n], message_id);
  n += 4;
  out.push_back(write_message(next_tunnel_id_, std::span(header).first(n), message.first(first_len), 0, padding, fill));

  auto rest = message.subspan(first_len);
  for (std::size_t k = 1; !rest.empty(); ++k) {
    const std::size_t chunk = std::min(rest.size(), kFollowOnPayloadLen);
    const bool last = chunk == rest.size();
    // Numbers start at 1, after the first fragment, and the length check above caps them at 63, so
    // the shift never reaches bit 7. The 2,000-byte example gives 0x82, then 0x85.
    header[0] = static_cast<std::uint8_t>(kFollowOn | (k << 1) | (last ? kLastFragment : 0));
    wire::store_be32(&header[1], message_id);
    // Only the first 5 header bytes are current; the rest is left over from the first fragment.
    // Padding is zero except on a short last chunk, such as 996 - 8 = 988.
    out.push_back(write_message(next_tunnel_id_, std::span(header).first(5), rest.first(chunk),
                                kFollowOnPayloadLen - chunk, padding, fill));
    rest = rest.subspan(chunk);
  }
  return out;
}

}  // namespace korvalen_core::i2np::tunnel
