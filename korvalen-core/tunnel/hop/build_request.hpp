#pragma once
// The build message of one of the router's own tunnels: one short (218-byte) request record per
// hop, sealed to the hop's static key, a fake record in the local router's slot for inbound
// builds, random filler records, shuffled, then layered so that each hop's record carries the
// reply-key keystreams of the hops before it (which those hops remove when they pass the
// message on). Only short records are made.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/tunnel_error.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"
#include "korvalen-core/tunnel/hop/tunnel_hop.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::tunnel::hop {

inline constexpr std::size_t kMaxBuildRecords = 8;
inline constexpr std::size_t kMaxOutboundHops = 8;
inline constexpr std::size_t kMaxInboundHops = 7;
inline constexpr std::size_t kRecordLen = 218;
inline constexpr std::chrono::seconds kBuildRequestExpiration{10};

// A selected router: its hash and its X25519 static key from its router info.
struct HopSpec {
  std::array<std::uint8_t, 32> router_hash{};
  crypto::StaticPublicKey static_key;
};

// The fake record in the local router's slot: its first 16 bytes and its SHA-256.
struct LocalRecord {
  std::array<std::uint8_t, 16> prefix{};
  std::array<std::uint8_t, 32> digest{};
};

struct BuildRequest {
  std::deque<TunnelHop> hops;  // path order
  std::optional<LocalRecord> local_record;
  std::size_t num_records = 0;
  std::vector<std::uint8_t> payload;  // count byte, then the records
};

struct BuildRequestInput {
  TunnelDirection direction = TunnelDirection::Outbound;
  std::span<const HopSpec> hops;
  ids::TunnelId tunnel_id;  // the new tunnel's own id (logged)
  // Where the last hop sends: outbound, the reply gateway and its tunnel; inbound, this router
  // and the new tunnel's own id.
  ids::TunnelId final_tunnel_id;
  std::array<std::uint8_t, 32> final_router{};
  std::uint32_t message_id = 0;
  korvalen_base::task::Duration now{0};  // since the UNIX epoch
};

// TooManyHops over 8 hops outbound or 7 inbound, NotEnoughHops for none, InvalidHop for a hop
// key of small order (which would key its record with a known secret).
Result<BuildRequest, error::TunnelError> make_build_request(const NoiseContext& noise, const BuildRequestInput& input,
                                                           crypto::RandomFill fill);

// The keystream a hop lays over record `index`; the same call removes it.
void apply_record_layer(std::span<const std::uint8_t, 32> reply_key, std::size_t index,
                        std::span<std::uint8_t> record) noexcept;

}  // namespace korvalen_core::tunnel::hop
