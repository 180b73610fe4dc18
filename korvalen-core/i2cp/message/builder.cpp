/*
 * Serializes router-side values such as session ids, leases and payloads into big-endian I2CP
 * frames held in byte vectors. Most builders compute the body length first, let frame() write the
 * header, then append exactly that many bytes. message_payload_into lays out its own header
 * instead, so that it can fill a buffer the caller already has, and message_payload wraps it with
 * a fresh one. Nothing is kept between calls.
 */
#include "korvalen-core/i2cp/message/builder.hpp"

#include <algorithm>
#include <chrono>

#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::i2cp {

namespace {

using primitives::wire::put_be16;
using primitives::wire::put_be32;
using primitives::wire::put_be64;

// The length goes out before the body exists, so body_len must equal what the caller appends
// afterwards, or a reader would look for the next frame in the wrong place. It leaves out the 5
// header bytes: session_status passes 3 and ends up with 8 bytes.
std::vector<std::uint8_t> frame(I2cpMessageType type, std::size_t body_len) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderLen + body_len);
  put_be32(out, static_cast<std::uint32_t>(body_len));
  out.push_back(to_u8(type));
  return out;
}

}  // namespace

std::vector<std::uint8_t> I2cpMessageBuilder::session_status(I2cpSessionId session_id, SessionStatusKind status) {
  auto out = frame(I2cpMessageType::SessionStatus, 3);
  put_be16(out, session_id.wire());
  out.push_back(static_cast<std::uint8_t>(status));
  return out;
}

// Appends 44 bytes: 32 of router id, 4 of tunnel id and 8 of expiry in milliseconds.
// request_variable_lease_set multiplies by that size, so both must change together.
void I2cpMessageBuilder::serialize_lease(std::vector<std::uint8_t>& out, const primitives::Lease& lease) {
  const auto gateway = lease.router_id.to_vec();
  out.insert(out.end(), gateway.begin(), gateway.end());
  put_be32(out, lease.tunnel_id.value());
  put_be64(out, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(lease.expires).count()));
}

std::vector<std::uint8_t> I2cpMessageBuilder::request_variable_lease_set(std::uint16_t session_id,
                                                                         std::span<const primitives::Lease> leases) {
  // The count has a single byte on the wire, where 256 would become 0. Clamping first keeps the
  // length, the count and the loop in agreement: two leases give a body of 3 + 88 = 91.
  const std::size_t count = std::min<std::size_t>(leases.size(), 255);
  auto out = frame(I2cpMessageType::RequestVariableLeaseSet, 3 + 44 * count);
  put_be16(out, session_id);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) serialize_lease(out, leases[i]);
  return out;
}

std::vector<std::uint8_t> I2cpMessageBuilder::message_payload(std::uint16_t session_id, std::uint32_t message_id,
                                                              std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  message_payload_into(out, session_id, message_id, payload);
  return out;
}

void I2cpMessageBuilder::message_payload_into(std::vector<std::uint8_t>& out, std::uint16_t session_id,
                                              std::uint32_t message_id, std::span<const std::uint8_t> payload) {
  // At most one exact allocation (none when the room is there); only the 15-byte head is
  // written before the payload is appended behind it in a single copy (no zero-filling of the
  // payload's room).
  constexpr std::size_t kHeadLen = kFrameHeaderLen + 10;
  // Emptied before reserve, so a reallocation has no old bytes to move.
  out.clear();
  out.reserve(kHeadLen + payload.size());
  out.resize(kHeadLen);
  std::uint8_t* p = out.data();
  // The body is 10 fixed bytes plus the payload: 7 payload bytes give 17 here and 7 at offset 11.
  primitives::wire::store_be32(p, static_cast<std::uint32_t>(10 + payload.size()));
  p[4] = to_u8(I2cpMessageType::MessagePayload);
  primitives::wire::store_be16(p + 5, session_id);
  primitives::wire::store_be32(p + 7, message_id);
  primitives::wire::store_be32(p + 11, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> I2cpMessageBuilder::host_reply(std::uint16_t session_id, std::uint32_t request_id,
                                                         std::optional<std::span<const std::uint8_t>> destination) {
  auto out = frame(I2cpMessageType::HostReply, 7 + (destination ? destination->size() : 0));
  put_be16(out, session_id);
  put_be32(out, request_id);
  // Zero means found and the destination follows; 1 means not found and ends the body at 7 bytes.
  out.push_back(destination ? 0 : 1);
  if (destination) out.insert(out.end(), destination->begin(), destination->end());
  return out;
}

std::vector<std::uint8_t> I2cpMessageBuilder::set_date(std::uint64_t date_ms, const primitives::Str& version) {
  auto out = frame(I2cpMessageType::SetDate, 9 + version.size());
  put_be64(out, date_ms);
  out.push_back(static_cast<std::uint8_t>(version.size()));
  out.insert(out.end(), version.data(), version.data() + version.size());
  return out;
}

std::vector<std::uint8_t> I2cpMessageBuilder::bandwidth_limits() {
  static constexpr std::uint32_t kValues[16] = {50, 50, 20, 20, 20, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Sixteen 4-byte values make the 64; a change to the array's size must change this too.
  auto out = frame(I2cpMessageType::BandwidthLimits, 64);
  for (const auto value : kValues) put_be32(out, value);
  return out;
}

}  // namespace korvalen_core::i2cp
