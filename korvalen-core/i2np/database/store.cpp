/*
 * Parses and builds database store messages. Both directions share one header layout, in which a
 * non-zero reply token means that a tunnel id and a gateway hash follow, and payload_offset turns
 * that rule into the start of the payload. Parsing picks the payload format from the type byte,
 * inflating router infos first and handing lease sets to their own parser. extract_raw_payload is
 * meant for input that was already parsed successfully, and it treats a malformed message as a
 * broken invariant.
 */
#include "korvalen-core/i2np/database/store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np::database {

namespace {

namespace wire = primitives::wire;
constexpr const char* kTarget = "korvalen::i2np";
// Key (32), type byte (1) and reply token (4).
constexpr std::size_t kHeaderLen = 37;
// The short header plus a 4-byte tunnel id and a 32-byte gateway hash.
constexpr std::size_t kHeaderWithReplyLen = 73;
constexpr std::uint8_t kRouterInfoType = 0;
// Bit 0 set and 1 in bits 3..1, which store_kind_from_u8 maps back to LeaseSet2.
constexpr std::uint8_t kLeaseSet2Type = 3;

// Where the payload starts; nothing when the header is cut short.
std::optional<std::size_t> payload_offset(std::span<const std::uint8_t> input) {
  if (input.size() < kHeaderLen) return std::nullopt;
  // A zero token means no reply is wanted, and then the tunnel id and gateway are absent.
  if (wire::load_be32(&input[33]) == 0) return kHeaderLen;
  if (input.size() < kHeaderWithReplyLen) return std::nullopt;
  return kHeaderWithReplyLen;
}

}  // namespace

// Every even value is a router info. Among odd ones, 0x05 gives 2, EncryptedLeaseSet, while 0x09
// gives 4 and is refused. Bits 4 to 7 are ignored for both, so 0x13 still reads as LeaseSet2.
std::optional<StoreKind> store_kind_from_u8(std::uint8_t type) noexcept {
  if ((type & 0x01) == 0) return StoreKind::RouterInfo;
  switch ((type >> 1) & 0x07) {
    case 0: return StoreKind::LeaseSet;
    case 1: return StoreKind::LeaseSet2;
    case 2: return StoreKind::EncryptedLeaseSet;
    case 3: return StoreKind::MetaLeaseSet;
    default: return std::nullopt;
  }
}

std::string_view debug(StoreKind kind) noexcept {
  switch (kind) {
    case StoreKind::RouterInfo: return "RouterInfo";
    case StoreKind::LeaseSet: return "LeaseSet";
    case StoreKind::LeaseSet2: return "LeaseSet2";
    case StoreKind::EncryptedLeaseSet: return "EncryptedLeaseSet";
    case StoreKind::MetaLeaseSet: return "MetaLeaseSet";
  }
  return "RouterInfo";
}

std::string ReplyType::debug() const {
  if (const auto* tunnel = std::get_if<Tunnel>(&value)) {
    return fmt::format("ReplyType::Tunnel {{ reply_token: {}, router_id: {}, tunnel_id: {} }}", tunnel->reply_token,
                       tunnel->router_id.debug(), tunnel->tunnel_id.debug());
  }
  if (const auto* router = std::get_if<Router>(&value)) {
    return fmt::format("ReplyType::Router {{ reply_token: {}, router_id: {} }}", router->reply_token,
                       router->router_id.debug());
  }
  return "ReplyType::None";
}

std::string DatabaseStorePayload::to_string() const {
  if (const auto* info = std::get_if<primitives::RouterInfo>(&value)) {
    return fmt::format("DatabaseStorePayload::RouterInfo ({})", info->identity.id().to_string());
  }
  // With two alternatives, a payload that is not a router info has to be a lease set, so this get
  // matches.
  return fmt::format("DatabaseStorePayload::LeaseSet2 ({})",
                     std::get<primitives::LeaseSet2>(value).header.destination.id().to_string());
}

std::string DatabaseStore::debug() const {
  return fmt::format("DatabaseStore {{ payload: {}, reply: {} }}", payload.to_string(), reply.debug());
}

// `now_seconds` goes only to the lease set parser; `decompress` is used only for router infos. Bad
// input gives nothing, and no partly filled store is returned.
std::optional<DatabaseStore> DatabaseStore::parse_with(std::span<const std::uint8_t> input, GzipDecompress decompress,
                                                       std::uint64_t now_seconds) {
  // Covers the reads of the type at 32 and the token at 33..36.
  if (input.size() < kHeaderLen) return std::nullopt;
  const auto kind = store_kind_from_u8(input[32]);
  if (!kind) return std::nullopt;
  const auto offset = payload_offset(input);
  if (!offset) return std::nullopt;

  ReplyType reply;
  // A non-zero token made payload_offset demand 73 bytes, so the tunnel id at 37..40 and the
  // gateway at 41..72 are within the input.
  if (const std::uint32_t token = wire::load_be32(&input[33]); token != 0) {
    const std::uint32_t tunnel_id = wire::load_be32(&input[37]);
    auto gateway = primitives::RouterId::from(input.subspan(41, 32));
    // Tunnel id 0 means the reply goes straight to the named router instead of through a tunnel
    // gateway.
    if (tunnel_id == 0) {
      reply.value = ReplyType::Router{token, std::move(gateway)};
    } else {
      reply.value = ReplyType::Tunnel{token, primitives::TunnelId(tunnel_id), std::move(gateway)};
    }
  }
  Key key;
  std::copy_n(input.begin(), key.size(), key.begin());
  const auto body = input.subspan(*offset);

  switch (*kind) {
    case StoreKind::LeaseSet2: {
      auto lease_set = primitives::LeaseSet2::parse(body, now_seconds);
      if (!lease_set) return std::nullopt;
      return DatabaseStore{key, DatabaseStorePayload{std::move(lease_set->value)}, std::move(reply)};
    }
    case StoreKind::LeaseSet:
    case StoreKind::EncryptedLeaseSet:
    case StoreKind::MetaLeaseSet:
      KLOG_WARN_LIMITED(kTarget, "support for store kind not implemented", KV("kind", database::debug(*kind)));
      return std::nullopt;
    // The router info is handled after the switch; the other kinds have returned by now.
    case StoreKind::RouterInfo: break;
  }

  wire::ByteReader reader(body);
  // Router infos carry a 16-bit compressed length, and bytes after that length are not looked at.
  const auto len = reader.u16();
  const auto compressed = len ? reader.take(*len) : std::nullopt;
  if (!compressed) return std::nullopt;
  // The output limit is handed to the decompressor because a small compressed input can expand
  // enormously.
  const auto inflated = decompress(*compressed, kMaxInflatedRouterInfoLen);
  if (!inflated) {
    KLOG_WARN_LIMITED(kTarget, "failed to decompress gzip");
    return std::nullopt;
  }
  auto router_info = primitives::RouterInfo::parse(*inflated);
  if (!router_info) {
    KLOG_DEBUG(kTarget, "failed to parse gzipped router info");
    return std::nullopt;
  }
  return DatabaseStore{key, DatabaseStorePayload{std::move(*router_info)}, std::move(reply)};
}

// The result is a view into `input`, valid only as long as those bytes are. `is_router_info` must
// agree with the message's type byte, which is not read again here.
std::span<const std::uint8_t> DatabaseStore::extract_raw_payload(std::span<const std::uint8_t> input,
                                                                  bool is_router_info) {
  const auto offset = payload_offset(input);
  if (!offset) error::invariant_failed("to succeed");
  const auto body = input.subspan(*offset);
  if (!is_router_info) return body;
  if (body.size() < 2) error::invariant_failed("to succeed");
  // A length of 300 yields body bytes 2 to 301. The size check above keeps the subtraction in the
  // next line from wrapping below zero.
  const std::size_t len = wire::load_be16(body.data());
  if (body.size() - 2 < len) error::invariant_failed("to succeed");
  return body.subspan(2, len);
}

DatabaseStoreBuilder::DatabaseStoreBuilder(std::span<const std::uint8_t, 32> key, DatabaseStoreKind kind)
    : kind_(std::move(kind)) {
  std::copy(key.begin(), key.end(), key_.begin());
}

ErrorOr<std::vector<std::uint8_t>> DatabaseStoreBuilder::build() const {
  const auto* router_info = std::get_if<DatabaseStoreKind::RouterInfo>(&kind_.value);
  const auto* lease_set = std::get_if<DatabaseStoreKind::LeaseSet2>(&kind_.value);
  // Checked before anything is written, since the length is later narrowed to 16 bits and a size
  // of 65536 would become 0.
  if (router_info && router_info->compressed.size() > 0xffff) return err(Error(Error::InvalidData{}));
  const bool with_reply = !std::holds_alternative<ReplyType::None>(reply_.value);
  // The kind has two alternatives, so `lease_set` is non-null whenever `router_info` is null.
  const std::size_t payload_len = router_info ? 2 + router_info->compressed.size() : lease_set->serialized.size();

  std::vector<std::uint8_t> out;
  out.reserve((with_reply ? kHeaderWithReplyLen : kHeaderLen) + payload_len);
  wire::put_bytes(out, key_);
  wire::put_u8(out, router_info ? kRouterInfoType : kLeaseSet2Type);
  if (const auto* tunnel = std::get_if<ReplyType::Tunnel>(&reply_.value)) {
    // The token has to be non-zero, as does the tunnel id: parse_with takes a zero token for no
    // reply fields and a zero tunnel id for a direct router reply.
    wire::put_be32(out, tunnel->reply_token);
    wire::put_be32(out, tunnel->tunnel_id.value());
    wire::put_bytes(out, tunnel->router_id.to_bytes());
  } else if (const auto* router = std::get_if<ReplyType::Router>(&reply_.value)) {
    wire::put_be32(out, router->reply_token);
    // The zero tunnel id is what marks a direct reply; the field cannot be left out, because a
    // non-zero token implies the 73-byte header.
    wire::put_be32(out, 0);
    wire::put_bytes(out, router->router_id.to_bytes());
  } else {
    // Without a reply the header ends after the zero token, at 37 bytes.
    wire::put_be32(out, 0);
  }
  if (router_info) {
    wire::put_be16(out, static_cast<std::uint16_t>(router_info->compressed.size()));
    wire::put_bytes(out, router_info->compressed);
  } else {
    // Unlike a router info, the lease set gets no length field and runs to the end of the message.
    wire::put_bytes(out, lease_set->serialized);
  }
  return out;
}

}  // namespace korvalen_core::i2np::database
