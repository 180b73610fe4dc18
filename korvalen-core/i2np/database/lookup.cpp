/*
 * Converts database lookups between wire bytes and structs. The parser walks the input once from
 * front to back and gives nothing as soon as a field is missing or unsupported; the builder writes
 * the same layout in the same order. Both hinge on the flags byte, which decides whether a reply
 * tunnel id is present and carries the lookup type.
 */
#include "korvalen-core/i2np/database/lookup.hpp"

#include <algorithm>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np::database {

namespace {
namespace wire = primitives::wire;
constexpr const char* kTarget = "korvalen::i2np";
// Bits 2 and 3 of the same byte hold the lookup type, so 0x05 means a LeaseSet lookup answered
// through a tunnel.
constexpr std::uint8_t kFlagTunnelReply = 0x01;
constexpr std::uint8_t kFlagEncryption = 0x02;
constexpr std::uint8_t kFlagEcies = 0x10;
}  // namespace

std::string_view debug(LookupType type) noexcept {
  switch (type) {
    case LookupType::Normal: return "Normal";
    case LookupType::LeaseSet: return "LeaseSet";
    case LookupType::Router: return "Router";
    case LookupType::Exploration: return "Exploration";
  }
  return "Normal";
}

// The lambda spells out its reference return type; without it the id would be returned by copy and
// the reference would dangle.
const primitives::RouterId& LookupReplyType::router_id() const noexcept {
  return std::visit([](const auto& reply) -> const primitives::RouterId& { return reply.router_id; }, value);
}

std::optional<DatabaseLookup> DatabaseLookup::parse(std::span<const std::uint8_t> input) {
  wire::ByteReader reader(input);
  const auto key = reader.take_fixed<32>();
  const auto from = reader.take_fixed<32>();
  const auto flags = reader.u8();
  if (!key || !from || !flags) return std::nullopt;
  std::optional<std::uint32_t> tunnel_id;
  // The 4-byte tunnel id is on the wire only when this flag is set, so it shifts everything after
  // it.
  if (*flags & kFlagTunnelReply) {
    tunnel_id = reader.u32();
    if (!tunnel_id) return std::nullopt;
  }
  const auto count = reader.u16();
  if (!count) return std::nullopt;
  // Checked before the loop, which bounds the work and the set's size by kMaxIgnored.
  if (*count > kMaxIgnored) {
    KLOG_WARN_LIMITED(kTarget, "too many routers to ignore", KV("num_routers_to_ignore", *count));
    return std::nullopt;
  }
  // A set, so repeated hashes collapse and its size can be below the count on the wire.
  std::set<primitives::RouterId> ignore;
  for (unsigned i = 0; i < *count; ++i) {
    const auto hash = reader.take(32);
    if (!hash) {
      KLOG_WARN_LIMITED(kTarget, "failed to parse router ignore list");
      return std::nullopt;
    }
    ignore.insert(primitives::RouterId::from(*hash));
  }
  // Either bit alone is enough to refuse the lookup.
  if (*flags & (kFlagEncryption | kFlagEcies)) {
    KLOG_WARN_LIMITED(kTarget, "database lookup encryption not supported", KV("num_routers_to_ignore", *count));
    return std::nullopt;
  }

  auto router_id = primitives::RouterId::from(*from);
  // The second hash is the replying target itself, or the tunnel's gateway when a tunnel id was
  // given.
  auto reply = tunnel_id ? LookupReplyType{LookupReplyType::Tunnel{primitives::TunnelId(*tunnel_id), router_id}}
                         : LookupReplyType{LookupReplyType::Router{router_id}};
  // Masking to two bits keeps the cast within the four enumerators: 0x0c gives 3, Exploration.
  DatabaseLookup lookup{{}, std::move(reply), std::move(ignore), static_cast<LookupType>((*flags >> 2) & 0x03)};
  std::copy(key->begin(), key->end(), lookup.key.begin());
  return lookup;
}

DatabaseLookupBuilder::DatabaseLookupBuilder(std::span<const std::uint8_t, 32> key, LookupType lookup)
    : lookup_(lookup) {
  std::copy(key.begin(), key.end(), key_.begin());
}

std::vector<std::uint8_t> DatabaseLookupBuilder::build() const {
  // A lookup without a reply target cannot be encoded, so calling build() before with_reply_type()
  // is a broken invariant and not a returned error.
  if (!reply_) error::invariant_failed("reply type to exist");
  const auto* tunnel = std::get_if<LookupReplyType::Tunnel>(&reply_->value);
  std::vector<std::uint8_t> out;
  // 65 is the key, the router hash and the flags byte; with a tunnel and no ignored routers the
  // message is 65 + 4 + 2 = 71 bytes.
  out.reserve(65 + (tunnel ? 4 : 0) + 2 + 32 * ignore_.size());
  wire::put_bytes(out, key_);
  wire::put_bytes(out, reply_->router_id().to_bytes());
  wire::put_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(lookup_) << 2 | (tunnel ? kFlagTunnelReply : 0)));
  if (tunnel) wire::put_be32(out, tunnel->tunnel_id.value());
  wire::put_be16(out, static_cast<std::uint16_t>(ignore_.size()));
  for (const auto& router : ignore_) wire::put_bytes(out, router.to_bytes());
  return out;
}

}  // namespace korvalen_core::i2np::database
