#pragma once
// The messages a floodfill sends back and onwards: acknowledgements (a DeliveryStatus carrying
// the reply token, inside a TunnelGateway for a reply tunnel), floods and found answers (one
// DatabaseStore of the bytes as received, no reply token), search replies, and the exploration
// lookups this router sends itself.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvalen-core/i2np/message_type.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::netdb {

using korvalen_base::task::Duration;

// A DatabaseStore payload without reply fields: a router info behind its 2-byte length, a lease
// set as it is.
std::vector<std::uint8_t> entry_store_payload(std::span<const std::uint8_t, 32> key, bool router_info,
                                              std::span<const std::uint8_t> raw);

std::vector<std::uint8_t> search_reply_payload(std::span<const std::uint8_t, 32> key,
                                               const std::vector<primitives::RouterId>& routers,
                                               const primitives::RouterId& from);

// The 12-byte DeliveryStatus payload acknowledging `reply_token` at `now`.
std::vector<std::uint8_t> delivery_status_payload(std::uint32_t reply_token, Duration now);

std::vector<std::uint8_t> wrap_short_message(i2np::MessageType type, std::uint32_t message_id, Duration expiration,
                                             std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> wrap_standard_message(i2np::MessageType type, std::uint32_t message_id,
                                                Duration expiration, std::span<const std::uint8_t> payload);

// A TunnelGateway message (short header) around a standard-header message for `tunnel_id`.
std::vector<std::uint8_t> wrap_tunnel_gateway(primitives::TunnelId tunnel_id, std::span<const std::uint8_t> inner,
                                              std::uint32_t message_id, Duration expiration);

// Exploration lookups with an empty ignore list: replies through `reply` (71 bytes), or
// directly to `local` (67 bytes).
std::vector<std::uint8_t> exploration_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                     const primitives::Lease& reply);
std::vector<std::uint8_t> direct_exploration_lookup_payload(std::span<const std::uint8_t, 32> key,
                                                            const primitives::RouterId& local);

// The first four bytes of a key as byte values: "[1, 2, 3, 4]".
std::string key_prefix_text(std::span<const std::uint8_t> key);

}  // namespace korvalen_core::netdb
