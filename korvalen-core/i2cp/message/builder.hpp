#pragma once
// `I2cpMessageBuilder`: the six router-to-client messages, each returned as one whole frame
// (4-byte body length, type byte, body) ready for the socket's write queue.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/i2cp/message/types.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/string.hpp"

namespace korvalen_core::i2cp {

enum class SessionStatusKind : std::uint8_t { Destroyed = 0, Created = 1, Updated = 2, Invalid = 3, Refused = 4 };

inline constexpr std::size_t kFrameHeaderLen = 5;
inline constexpr std::string_view kRouterVersion = "0.9.63";

class I2cpMessageBuilder {
 public:
  static std::vector<std::uint8_t> session_status(I2cpSessionId session_id, SessionStatusKind status);
  // One to 255 leases; only the first 255 are written.
  static std::vector<std::uint8_t> request_variable_lease_set(std::uint16_t session_id,
                                                              std::span<const primitives::Lease> leases);
  static void serialize_lease(std::vector<std::uint8_t>& out, const primitives::Lease& lease);
  static std::vector<std::uint8_t> message_payload(std::uint16_t session_id, std::uint32_t message_id,
                                                   std::span<const std::uint8_t> payload);
  // The same frame written into `out`, which loses what it held and keeps its room (a buffer
  // the socket has written and handed back, see FrameBufferPool).
  static void message_payload_into(std::vector<std::uint8_t>& out, std::uint16_t session_id, std::uint32_t message_id,
                                   std::span<const std::uint8_t> payload);
  // `destination`: the found destination's bytes, or nothing for "not found".
  static std::vector<std::uint8_t> host_reply(std::uint16_t session_id, std::uint32_t request_id,
                                              std::optional<std::span<const std::uint8_t>> destination);
  static std::vector<std::uint8_t> set_date(std::uint64_t date_ms, const primitives::Str& version);
  static std::vector<std::uint8_t> bandwidth_limits();
};

}  // namespace korvalen_core::i2cp
