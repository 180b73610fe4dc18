/*
 * Builds reproducible signed router infos and lease sets from a numeric seed, and opens a sealed
 * lease-set lookup with the recipient's private key. The builders take key bytes from a seeded
 * Mersenne Twister in a fixed order and return the serialized form together with the keys or hash
 * needed to check it. A republished router starts from a built one and keeps its keys, so only the
 * signed content changes. The opener goes the other way: it unwraps the message, repeats the Noise
 * handshake hashes, decrypts, then walks the blocks inside.
 */
#include "korvalen-core/netdb/tests/fixtures.hpp"

#include <random>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/i2np/garlic.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_address.hpp"

namespace korvalen_core::netdb::testing {

using primitives::Str;

TestRouter make_router(std::uint64_t seed, const std::string& caps,
                       std::optional<korvalen_base::net::SocketAddr> address, RouterVariant variant) {
  // Equal seeds give equal routers: seed 1 starts the generator at 7920. The draws below must keep
  // their order (static key, signing key, IV), since swapping two would give each the other's
  // bytes.
  std::mt19937_64 rng(seed * 7919 + 1);
  auto draw = [&] {
    std::array<std::uint8_t, 32> out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  crypto::StaticPrivateKey static_key(draw());
  auto signing_key = *crypto::SigningPrivateKey::from_bytes(draw());
  std::array<std::uint8_t, 16> iv;
  const auto iv_source = draw();
  std::copy_n(iv_source.begin(), 16, iv.begin());
  primitives::RouterInfo info{primitives::RouterIdentity::from_keys(static_key, signing_key),
                              variant.published_ms,
                              {},
                              {},
                              primitives::Capabilities::parse(Str::from(caps)),
                              variant.net_id};
  info.options.insert(Str::from_static("caps"), Str::from(caps));
  info.options.insert(Str::from_static("netId"), Str::from(std::to_string(variant.net_id)));
  if (address) {
    info.addresses.emplace(primitives::TransportKind::Ntcp2, primitives::RouterAddress::new_published_ntcp2(
                                                                 static_key, iv, address->port(), address->ip()));
  } else {
    info.addresses.emplace(primitives::TransportKind::Ntcp2,
                           primitives::RouterAddress::new_unpublished_ntcp2(static_key, 0));
  }
  // Serialize first: the return statement moves both the signing key and the info away.
  auto bytes = info.serialize(signing_key);
  return TestRouter{static_key, iv, std::move(signing_key), std::move(info), std::move(bytes)};
}

TestRouter republished(const TestRouter& router, RouterVariant variant, const std::string& caps) {
  // The copy brings along bytes signed for the old fields, so they have to be serialized again
  // once every field is updated.
  TestRouter out = router;
  out.info.published = variant.published_ms;
  out.info.net_id = variant.net_id;
  out.info.capabilities = primitives::Capabilities::parse(Str::from(caps));
  out.info.options.insert(Str::from_static("caps"), Str::from(caps));
  out.info.options.insert(Str::from_static("netId"), Str::from(std::to_string(variant.net_id)));
  out.bytes = out.info.serialize(out.signing_key);
  return out;
}

TestLeaseSet make_lease_set(std::uint64_t seed, std::uint32_t published, std::uint32_t lifetime,
                            const std::vector<std::uint32_t>& lease_ends) {
  std::mt19937_64 rng(seed * 104729 + 3);
  std::array<std::uint8_t, 32> secret;
  for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
  auto signing_key = *crypto::SigningPrivateKey::from_bytes(secret);
  auto fill = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), std::uint8_t{0x5a}); };
  const auto destination = primitives::Destination::from_verifying_key(signing_key.public_key(), fill);
  std::array<std::uint8_t, 32> encryption{};
  // Only the seed's low byte goes in, so seeds 1 and 257 share an encryption key although their
  // signing keys are drawn separately.
  encryption[0] = static_cast<std::uint8_t>(seed);
  std::vector<primitives::Lease> leases;
  for (std::size_t i = 0; i < lease_ends.size(); ++i) {
    // Lease 0 gets a gateway of 32 bytes of 0x01 and tunnel 100, lease 1 gets 0x02 and tunnel 101,
    // so leases can be told apart.
    std::vector<std::uint8_t> gateway(32, static_cast<std::uint8_t>(i + 1));
    leases.push_back(primitives::Lease{primitives::RouterId::from(gateway), primitives::TunnelId(100 + i),
                                       std::chrono::seconds(lease_ends[i])});
  }
  TestLeaseSet out;
  const auto id = destination.id().to_bytes();
  std::copy(id.begin(), id.end(), out.key.begin());
  primitives::LeaseSet2 lease_set{primitives::LeaseSet2Header{destination, published, lifetime, false, std::nullopt},
                                  {crypto::StaticPublicKey(encryption)},
                                  std::move(leases)};
  out.bytes = primitives::LeaseSet2::serialize(std::move(lease_set), signing_key);
  return out;
}

std::optional<OpenedLookup> open_lease_set_lookup(std::span<const std::uint8_t> message,
                                                  const crypto::StaticPrivateKey& floodfill_key) {
  auto parsed = i2np::Message::parse_standard(message);
  if (!parsed || parsed->message_type != i2np::MessageType::Garlic) return std::nullopt;
  const auto& garlic = parsed->payload;
  // Length field, ephemeral key and authentication tag: anything under 52 bytes is rejected here,
  // which makes the fixed offsets below valid.
  if (garlic.size() < 4 + 32 + 16) return std::nullopt;
  OpenedLookup out;
  // Big-endian, so 00 00 01 02 reads as 258. It is reported next to the real byte count and not
  // compared here.
  out.length_field = static_cast<std::uint32_t>(garlic[0]) << 24 | static_cast<std::uint32_t>(garlic[1]) << 16 |
                     static_cast<std::uint32_t>(garlic[2]) << 8 | garlic[3];
  out.bytes_after_length = garlic.size() - 4;

  // The responder's side of Noise_N, written out from the protocol.
  const std::string name = "Noise_N_25519_ChaChaPoly_SHA256";
  // The name is 31 bytes, so Noise pads it with one zero to the 32-byte hash size instead of
  // hashing it. The same value starts both the chaining key and the handshake hash.
  std::array<std::uint8_t, 32> chaining_key{};
  std::copy(name.begin(), name.end(), chaining_key.begin());
  const auto h0 = crypto::sha256(chaining_key);
  const auto h1 = crypto::sha256({h0, floodfill_key.public_key().bytes()});
  const crypto::StaticPublicKey ephemeral(std::span<const std::uint8_t, 32>(garlic.data() + 4, 32));
  // The hash after the ephemeral key is the associated data, so a difference in any earlier input
  // makes decryption fail.
  const auto ad = crypto::sha256({h1, ephemeral.bytes()});
  auto dh = floodfill_key.diffie_hellman(ephemeral);
  if (!dh.ok()) return std::nullopt;
  auto [ck, key] = crypto::hkdf::derive_pair(chaining_key, dh.value().span());
  // Ciphertext and tag start at 4 + 32 = 36. They are copied because decryption works in place and
  // the input is const.
  std::vector<std::uint8_t> sealed(garlic.begin() + 36, garlic.end());
  crypto::chachapoly::ChaChaPoly cipher(key.span());
  if (!cipher.decrypt_with_ad(ad, sealed).ok()) return std::nullopt;

  auto blocks = i2np::garlic::GarlicMessage::parse(sealed);
  if (!blocks) return std::nullopt;
  out.num_blocks = blocks->blocks.size();
  bool found = false;
  // With several cloves the last one's values stay, and one clove of another type rejects the
  // whole message.
  for (const auto& block : blocks->blocks) {
    if (const auto* date = std::get_if<i2np::garlic::block::DateTime>(&block)) out.date_time = date->timestamp;
    if (const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block)) {
      if (clove->message_type != i2np::MessageType::DatabaseLookup) return std::nullopt;
      out.local_clove = clove->delivery_instructions.kind == i2np::garlic::DeliveryKind::Local;
      out.lookup_bytes.assign(clove->message_body.begin(), clove->message_body.end());
      auto lookup = i2np::database::DatabaseLookup::parse(out.lookup_bytes);
      if (!lookup) return std::nullopt;
      out.lookup = std::move(lookup);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace korvalen_core::netdb::testing
