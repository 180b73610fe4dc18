#pragma once
// The parts of answering a tunnel build request at this hop that need no task state: which
// payload sizes are admitted, which slot is ours, whether the request time is recent, and the
// reply an outbound endpoint sends towards the creator's reply tunnel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::transit {

using korvalen_base::task::Duration;

inline constexpr std::string_view kTransitTarget = "korvalen::tunnel::transit";

inline constexpr std::uint8_t kStatusAccept = 0;
inline constexpr std::uint8_t kStatusReject = 30;
inline constexpr std::size_t kShortStatusOffset = 201;
inline constexpr std::size_t kLongStatusOffset = 511;

// A request time more than this far behind or ahead of our clock is refused.
inline constexpr Duration kMaxRequestAge = std::chrono::minutes(5);
inline constexpr Duration kMaxRequestAhead = std::chrono::minutes(2);
// Ephemeral keys are remembered for as long as a request carrying them can pass the time
// check: the window itself plus the minute the creator rounds its time down by.
inline constexpr Duration kEphemeralKeyWindow = kMaxRequestAge + kMaxRequestAhead + std::chrono::minutes(1);
inline constexpr std::size_t kEphemeralKeyCapacity = 32768;

// One count byte, then at least one whole slot.
bool admitted_size(std::size_t payload_len, std::size_t slot_len) noexcept;

// The index of the first slot whose first 16 bytes are the first 16 bytes of `local_hash`.
std::optional<std::size_t> find_own_slot(std::span<const std::uint8_t> payload, std::size_t slot_len,
                                         std::span<const std::uint8_t, 32> local_hash) noexcept;

// `request_time` in minutes since the UNIX epoch, `now` since the epoch.
bool request_time_acceptable(std::uint32_t request_time, Duration now) noexcept;

// Bytes 0-1 (an empty mapping) and the status byte of the reply in the own slot.
void write_reply(std::span<std::uint8_t> slot, std::size_t status_offset, std::uint8_t status) noexcept;

// The OutboundTunnelBuildReply of a short build, garlic-sealed under the hop's garlic key and
// tag, as one short-form TunnelGateway message for the reply tunnel's gateway.
ErrorOr<std::vector<std::uint8_t>> garlic_wrapped_reply(std::span<const std::uint8_t> payload,
                                                        const crypto::SecretBytes<32>& garlic_key,
                                                        std::span<const std::uint8_t, 8> garlic_tag,
                                                        std::uint32_t next_message_id, ids::TunnelId next_tunnel_id,
                                                        Duration now, Duration request_expiration);

// The VariableTunnelBuildReply of a long build as one short-form TunnelGateway message.
ErrorOr<std::vector<std::uint8_t>> variable_reply(std::span<const std::uint8_t> payload,
                                                  std::uint32_t next_message_id, ids::TunnelId next_tunnel_id,
                                                  Duration request_expiration);

// A build message passed on unchanged but for our slot, as one short-form message.
ErrorOr<std::vector<std::uint8_t>> forwarded_request(bool short_build, std::span<const std::uint8_t> payload,
                                                     std::uint32_t next_message_id, Duration request_expiration);

}  // namespace korvalen_core::tunnel::transit
