/*
 * Reads and writes the plaintext of short tunnel build records at fixed big-endian offsets, and
 * makes random filler records. The writer lays out the fields and leaves the tail zero for the
 * `serialize` template to randomise. The reader checks length, options, layer encryption and role
 * before it builds a result.
 */
#include "korvalen-core/i2np/tunnel/build/short.hpp"

#include <algorithm>

#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::i2np::tunnel::build {

namespace wire = primitives::wire;

std::optional<ShortTunnelBuildRecord> ShortTunnelBuildRecord::parse(std::span<const std::uint8_t> cleartext) {
  if (cleartext.size() < 56) return std::nullopt;
  // Options must form a valid mapping; everything after them is padding.
  if (!primitives::Mapping::parse(cleartext.subspan(56))) return std::nullopt;
  // The parsed record has no field for this type, so a caller couldn't tell another cipher from
  // AES if it were let through.
  const std::uint8_t layer_encryption = cleartext[43];
  if (layer_encryption != 0) {
    KLOG_WARN("korvalen::i2np", "unsupported layer encryption type",
              KV("layer_encryption", static_cast<unsigned>(layer_encryption)));
    return std::nullopt;
  }
  const auto role = hop_role_from_u8(cleartext[40]);
  if (!role) return std::nullopt;
  // The expiration that `serialize_fields` stores at 48..51 isn't kept, so a parsed record can't
  // be written back unchanged.
  return ShortTunnelBuildRecord{primitives::TunnelId(wire::load_be32(&cleartext[0])),
                                primitives::TunnelId(wire::load_be32(&cleartext[4])),
                                primitives::RouterId::from(cleartext.subspan(8, 32)), wire::load_be32(&cleartext[52]),
                                *role, wire::load_be32(&cleartext[44])};
}

std::array<std::uint8_t, kShortCleartextLen> ShortTunnelBuildRecord::serialize_fields(
    primitives::TunnelId tunnel_id, primitives::TunnelId next_tunnel_id, std::span<const std::uint8_t, 32> next_router,
    HopRole role, std::uint32_t request_time, std::uint32_t request_expiration, std::uint32_t next_message_id) {
  // Zero-initialising matters: byte 43 is never stored below, and `parse` refuses a record where
  // it isn't 0.
  std::array<std::uint8_t, kShortCleartextLen> out{};
  wire::store_be32(&out[0], tunnel_id.value());
  wire::store_be32(&out[4], next_tunnel_id.value());
  std::copy(next_router.begin(), next_router.end(), out.begin() + 8);
  out[40] = hop_role_to_u8(role);
  // 41..43 more flags and 43 layer encryption (AES) stay zero.
  wire::store_be32(&out[44], request_time);
  wire::store_be32(&out[48], request_expiration);
  wire::store_be32(&out[52], next_message_id);
  // 56..58: an empty options mapping.
  return out;
}

void ShortTunnelBuildRecord::random_records(std::vector<std::vector<std::uint8_t>>& records, std::size_t count,
                                            crypto::RandomFill fill) {
  if (fill == nullptr) fill = primitives::fill_secure_random;
  // Records already in the vector stay in place and are counted here, so the appends don't
  // reallocate it.
  records.reserve(records.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> record(kShortRecordLen);
    fill(record);
    records.push_back(std::move(record));
  }
}

}  // namespace korvalen_core::i2np::tunnel::build
