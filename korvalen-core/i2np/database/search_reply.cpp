/*
 * Reads and writes database search replies: a key, a one-byte count, that many 32-byte router
 * hashes and the sender's hash. Parsing fails as a whole if any part is cut short, and serializing
 * refuses a list whose size the count byte cannot hold.
 */
#include "korvalen-core/i2np/database/search_reply.hpp"

#include <algorithm>

#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::i2np::database {

namespace wire = primitives::wire;

std::optional<DatabaseSearchReply> DatabaseSearchReply::parse(std::span<const std::uint8_t> input) {
  wire::ByteReader reader(input);
  const auto key = reader.take_fixed<32>();
  const auto count = reader.u8();
  if (!key || !count) return std::nullopt;
  DatabaseSearchReply reply;
  std::copy(key->begin(), key->end(), reply.key.begin());
  // The count is a single byte, so this reserves at most 255 entries whatever the input claims.
  reply.routers.reserve(*count);
  for (unsigned i = 0; i < *count; ++i) {
    const auto hash = reader.take(32);
    if (!hash) {
      KLOG_WARN_LIMITED("korvalen::i2np", "failed to parse search reply hash list");
      return std::nullopt;
    }
    reply.routers.push_back(primitives::RouterId::from(*hash));
  }
  // The sender's hash comes after the list, so its position depends on the count; bytes beyond it
  // are ignored.
  const auto from = reader.take_fixed<32>();
  if (!from) return std::nullopt;
  std::copy(from->begin(), from->end(), reply.from.begin());
  return reply;
}

ErrorOr<std::vector<std::uint8_t>> DatabaseSearchReply::serialize(DatabaseSearchReply reply) {
  // Must come before the cast below, where 256 routers would be written as a count of 0.
  if (reply.routers.size() > kMaxRouters) return err(Error(Error::InvalidData{}));
  std::vector<std::uint8_t> out;
  out.reserve(65 + 32 * reply.routers.size());
  wire::put_bytes(out, reply.key);
  wire::put_u8(out, static_cast<std::uint8_t>(reply.routers.size()));
  for (const auto& router : reply.routers) wire::put_bytes(out, router.to_bytes());
  wire::put_bytes(out, reply.from);
  return out;
}

}  // namespace korvalen_core::i2np::database
