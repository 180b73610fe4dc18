/*
 * Builds the request that sets up a tunnel and the per-hop state needed to read its answer.
 * make_build_request checks the hop count, seals one record per hop, adds the fake and filler
 * records, shuffles, and then layers. That order matters: a layer depends on a record's final
 * slot, and the session hash left in each hop must cover the sealed bytes for the reply to open.
 */
#include "korvalen-core/tunnel/hop/build_request.hpp"

#include <algorithm>
#include <numeric>

#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/i2np/tunnel/build/short.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel::hop {

namespace {

constexpr std::string_view kTarget = "korvalen::tunnel::pending";

std::uint32_t random_u32(crypto::RandomFill fill) {
  std::array<std::uint8_t, 4> bytes{};
  fill(bytes);
  return primitives::wire::load_be32(bytes.data());
}

// A single outbound hop is the endpoint, a single inbound hop the gateway. The last of several
// inbound hops stays a Participant, as this router ends the tunnel.
i2np::HopRole role_of(TunnelDirection direction, std::size_t k, std::size_t n) noexcept {
  if (direction == TunnelDirection::Outbound) {
    return k + 1 == n ? i2np::HopRole::OutboundEndpoint : i2np::HopRole::Participant;
  }
  return k == 0 ? i2np::HopRole::InboundGateway : i2np::HopRole::Participant;
}

// Up to three hops use 4 records; five use 5 to 7, and the cap is 8. An inbound build needs a
// spare slot for the fake record, so a count of 7 for 7 hops becomes 8.
std::size_t record_count(TunnelDirection direction, std::size_t n, crypto::RandomFill fill) {
  std::size_t count = n <= 3 ? 4 : std::min(n + random_u32(fill) % 3, kMaxBuildRecords);
  if (direction == TunnelDirection::Inbound && count == n) ++count;
  return count;
}

}  // namespace

// The slot number is the nonce, so index must be the record's position in the message as sent.
void apply_record_layer(std::span<const std::uint8_t, 32> reply_key, std::size_t index,
                        std::span<std::uint8_t> record) noexcept {
  crypto::chachapoly::ChaCha::with_nonce(reply_key, index).encrypt(record);
}

Result<BuildRequest, error::TunnelError> make_build_request(const NoiseContext& noise, const BuildRequestInput& input,
                                                           crypto::RandomFill fill) {
  const std::size_t n = input.hops.size();
  const bool inbound = input.direction == TunnelDirection::Inbound;
  // Inbound allows one hop fewer because the fake record takes one of the 8 slots.
  if (n > (inbound ? kMaxInboundHops : kMaxOutboundHops)) return err(error::TunnelError::TooManyHops{n});
  KLOG_TRACE(kTarget, "create tunnel", KV("direction", debug(input.direction)), KV("message_id", input.message_id),
             KV("tunnel_id", input.tunnel_id), KV("num_hops", n));
  const auto now_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(input.now).count());
  // Whole minutes, rounded down: 125 seconds gives 2.
  const auto request_time = static_cast<std::uint32_t>(now_secs / 60);
  const auto request_expiration = static_cast<std::uint32_t>(now_secs + 10);
  if (n == 0) return err(error::TunnelError::NotEnoughHops{0});

  BuildRequest request;
  request.num_records = record_count(input.direction, n, fill);

  std::vector<ids::TunnelId> tunnel_ids;
  for (std::size_t k = 0; k < n; ++k) tunnel_ids.emplace_back(random_u32(fill));
  // The extra entry makes tunnel_ids[k + 1] valid for the last hop too.
  tunnel_ids.push_back(input.final_tunnel_id);

  std::vector<std::vector<std::uint8_t>> records;
  records.reserve(request.num_records);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& hop = input.hops[k];
    const auto& next_router = k + 1 < n ? input.hops[k + 1].router_hash : input.final_router;
    const auto role = role_of(input.direction, k, n);
    std::array<std::uint8_t, 32> ephemeral{};
    fill(ephemeral);
    auto session = ShortOutboundSession::create(noise, hop.static_key, role, ephemeral);
    // Wiped before the result is checked, so the error path leaves no copy here either.
    crypto::wipe(ephemeral);
    if (!session.ok()) return err(error::TunnelError::InvalidHop{});

    auto cleartext = i2np::tunnel::build::ShortTunnelBuildRecord::serialize_fields(
        tunnel_ids[k], tunnel_ids[k + 1], next_router, role, request_time, request_expiration, input.message_id);
    const auto tail = std::span(cleartext).subspan(i2np::tunnel::build::ShortTunnelBuildRecord::kFieldsLen);
    // Random bytes pad whatever follows the fixed fields.
    fill(tail);
    std::vector<std::uint8_t> sealed(cleartext.begin(), cleartext.end());
    crypto::wipe(cleartext);
    auto& s = session.value();
    crypto::chachapoly::ChaChaPoly cipher(s.aead_key.span());
    if (!cipher.encrypt_with_ad(s.hash, sealed).ok()) error::invariant_failed("to succeed");
    // Must follow the encryption, which uses the old hash. The new value is the associated data
    // when this hop's reply is opened.
    s.hash = crypto::sha256({s.hash, sealed});

    std::vector<std::uint8_t> record;
    record.reserve(kRecordLen);
    // 16 bytes of router hash, the 32-byte ephemeral key and 170 sealed bytes make 218.
    record.insert(record.end(), hop.router_hash.begin(), hop.router_hash.begin() + 16);
    record.insert(record.end(), s.ephemeral_key.begin(), s.ephemeral_key.end());
    record.insert(record.end(), sealed.begin(), sealed.end());
    records.push_back(std::move(record));
    request.hops.emplace_back(std::move(s), primitives::RouterId::from(hop.router_hash), tunnel_ids[k]);
  }
  if (inbound) {
    std::vector<std::uint8_t> fake(kRecordLen);
    fill(fake);
    std::copy_n(input.final_router.begin(), 16, fake.begin());
    fake[16 + 31] &= 0x7f;  // reads as an X25519 public key
    LocalRecord local;
    std::copy_n(fake.begin(), 16, local.prefix.begin());
    // Taken once the prefix and masked bit are in place and before any layer, as this is the form
    // that should come back.
    local.digest = crypto::sha256(fake);
    request.local_record = local;
    records.push_back(std::move(fake));
  }
  // Cannot go below zero: record_count leaves room for the hops and the fake record.
  i2np::tunnel::build::ShortTunnelBuildRecord::random_records(records, request.num_records - records.size(), fill);

  // Shuffle, remembering where each record came from.
  std::vector<std::size_t> origin(records.size());
  std::iota(origin.begin(), origin.end(), std::size_t{0});
  // Both lists get the same swaps, so origin[p] stays the old position of the record now at p.
  for (std::size_t i = records.size(); i >= 2; --i) {
    const std::size_t j = random_u32(fill) % i;
    std::swap(records[i - 1], records[j]);
    std::swap(origin[i - 1], origin[j]);
  }
  for (std::size_t p = 0; p < origin.size(); ++p) {
    // Hop records were added first, so origins from n up are fake or filler. With n = 3, origins
    // 2, 0, 3, 1 put hop 0 in slot 1, hop 1 in slot 3 and hop 2 in slot 0.
    if (origin[p] < n) request.hops[origin[p]].set_record_index(p);
  }

  // A record takes layers until its own hop's turn: hop 2's gets those of hops 0 and 1, while fake
  // and filler records get all of them. Later hops work on the reply written there, so their
  // layers can't be laid in advance.
  std::vector<bool> layered(records.size(), true);
  for (const auto& hop : request.hops) {
    const std::size_t own = hop.record_index();
    const auto& reply_key = *hop.keys().reply_key;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (layered[i] && i != own) apply_record_layer(reply_key.span(), i, records[i]);
    }
    layered[own] = false;
  }

  request.payload.reserve(1 + records.size() * kRecordLen);
  // At most 8, so the count fits in one byte.
  request.payload.push_back(static_cast<std::uint8_t>(records.size()));
  for (const auto& record : records) request.payload.insert(request.payload.end(), record.begin(), record.end());
  return request;
}

}  // namespace korvalen_core::tunnel::hop
