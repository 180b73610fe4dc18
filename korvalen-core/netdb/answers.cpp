/*
 * Builds the byte strings of netdb answers and exploration lookups in two layers. The payload
 * functions lay out the message bodies, and the wrap functions put an I2NP header with type, id
 * and expiration in front. For a reply through a tunnel, a finished message goes into
 * wrap_tunnel_gateway, which adds the gateway header and then a short header. Sizes that do not
 * fit their length or count fields are treated as broken invariants, not as errors for the caller,
 * so callers have to bound their input first.
 */
#include "korvalen-core/netdb/answers.hpp"

#include <chrono>

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/delivery_status.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::netdb {

namespace wire = primitives::wire;

std::vector<std::uint8_t> entry_store_payload(std::span<const std::uint8_t, 32> key, bool router_info,
                                              std::span<const std::uint8_t> raw) {
  // Only the router info form has a 16-bit length field, so only it is limited; without the check
  // the cast below would cut 65,536 down to 0.
  if (router_info && raw.size() > 0xffff) error::invariant_failed("stored router info to fit its length field");
  std::vector<std::uint8_t> out;
  out.reserve(32 + 1 + 4 + (router_info ? 2 : 0) + raw.size());
  wire::put_bytes(out, key);
  wire::put_u8(out, router_info ? 0 : primitives::LeaseSet2::kStoreType);
  // A zero reply token asks for no acknowledgement, so no reply tunnel id or gateway follows and
  // the entry comes next.
  wire::put_be32(out, 0);
  if (router_info) wire::put_be16(out, static_cast<std::uint16_t>(raw.size()));
  wire::put_bytes(out, raw);
  return out;
}

std::vector<std::uint8_t> search_reply_payload(std::span<const std::uint8_t, 32> key,
                                               const std::vector<primitives::RouterId>& routers,
                                               const primitives::RouterId& from) {
  // The count is a single byte, and 256 routers would be written as 0 while their ids still
  // followed. With 3 routers the payload is 32 + 1 + 96 + 32 = 161 bytes.
  if (routers.size() > 255) error::invariant_failed("at most 255 routers in a search reply");
  std::vector<std::uint8_t> out;
  out.reserve(32 + 1 + 32 * routers.size() + 32);
  wire::put_bytes(out, key);
  wire::put_u8(out, static_cast<std::uint8_t>(routers.size()));
  for (const auto& router : routers) wire::put_bytes(out, router.to_bytes());
  wire::put_bytes(out, from.to_bytes());
  return out;
}

std::vector<std::uint8_t> delivery_status_payload(std::uint32_t reply_token, Duration now) {
  const auto bytes = i2np::DeliveryStatus{reply_token, now}.serialize();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// Shared end of both wrap functions; the builder passed in decides the header form, and a failed
// build counts as a broken invariant.
std::vector<std::uint8_t> wrap(i2np::MessageBuilder builder, i2np::MessageType type, std::uint32_t message_id,
                               Duration expiration, std::span<const std::uint8_t> payload) {
  auto bytes =
      builder.with_message_type(type).with_message_id(message_id).with_expiration(expiration).with_payload(payload).build();
  if (!bytes.ok()) error::invariant_failed("answer to fit its header");
  return std::move(bytes).value();
}

}  // namespace

std::vector<std::uint8_t> wrap_short_message(i2np::MessageType type, std::uint32_t message_id, Duration expiration,
                                             std::span<const std::uint8_t> payload) {
  return wrap(i2np::MessageBuilder::short_form(), type, message_id, expiration, payload);
}

std::vector<std::uint8_t> wrap_standard_message(i2np::MessageType type, std::uint32_t message_id,
                                                Duration expiration, std::span<const std::uint8_t> payload) {
  return wrap(i2np::MessageBuilder::standard(), type, message_id, expiration, payload);
}

// Same layout as TunnelGateway::serialize, but an oversized payload breaks an invariant here. The
// message id and expiration go into the outer header only; the inner message must already carry
// its own. An inner message of 100 bytes makes a 106-byte gateway payload.
std::vector<std::uint8_t> wrap_tunnel_gateway(primitives::TunnelId tunnel_id, std::span<const std::uint8_t> inner,
                                              std::uint32_t message_id, Duration expiration) {
  if (inner.size() > 0xffff) error::invariant_failed("tunnel gateway payload to fit its length field");
  std::vector<std::uint8_t> gateway;
  gateway.reserve(6 + inner.size());
  wire::put_be32(gateway, tunnel_id.value());
  wire::put_be16(gateway, static_cast<std::uint16_t>(inner.size()));
  wire::put_bytes(gateway, inner);
  return wrap_short_message(i2np::MessageType::TunnelGateway, message_id, expiration, gateway);
}

std::vector<std::uint8_t> exploration_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                     const primitives::Lease& reply) {
  using namespace i2np::database;
  // The lease names both the router and the tunnel id at which the reply enters the tunnel.
  return DatabaseLookupBuilder(key, LookupType::Exploration)
      .with_reply_type(LookupReplyType{LookupReplyType::Tunnel{reply.tunnel_id, reply.router_id}})
      .build();
}

std::vector<std::uint8_t> direct_exploration_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                            const primitives::RouterId& local) {
  using namespace i2np::database;
  return DatabaseLookupBuilder(key, LookupType::Exploration)
      .with_reply_type(LookupReplyType{LookupReplyType::Router{local}})
      .build();
}

std::string key_prefix_text(std::span<const std::uint8_t> key) {
  std::string out = "[";
  // The second bound covers short keys: two bytes print as "[7, 9]", and an empty key as "[]".
  for (std::size_t i = 0; i < 4 && i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

}  // namespace korvalen_core::netdb
