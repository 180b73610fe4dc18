/*
 * Carries one Noise state through the initiator's three steps: create writes SessionRequest,
 * register_session_created opens the reply, and finalize writes SessionConfirmed and derives the
 * data-phase keys. The two later steps take the state out and leave Poisoned behind, so each works
 * once, in order, and a failure ends the handshake. Every mix_hash and mix_key must come in the
 * order the peer uses, because each tag is bound to the running hash and a single difference makes
 * the next one fail to open.
 */
#include "korvalen-core/transport/ntcp2/initiator.hpp"

#include <algorithm>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

constexpr std::string_view kTarget = "korvalen::ntcp2::initiator";
using crypto::chachapoly::ChaChaPoly;

std::string router_text(std::span<const std::uint8_t, 32> hash) { return crypto::base64_encode(hash); }

}  // namespace

ErrorOr<std::pair<Initiator, std::vector<std::uint8_t>>> Initiator::create(
    crypto::NoiseState noise, std::vector<std::uint8_t> local_router_info, const crypto::StaticPrivateKey& static_key,
    const crypto::StaticPublicKey& remote_static, std::span<const std::uint8_t, 32> router_hash,
    std::span<const std::uint8_t, 16> iv, std::uint8_t net_id, HandshakeEntropy entropy) {
  KLOG_TRACE(kTarget, "initiate new connection", KV("router", router_text(router_hash)));
  // Keeps the 16-bit cast of the part 2 length below exact: 65515 bytes plus the overhead of 20 is
  // 65535.
  if (local_router_info.size() > kMaxRouterInfoLen) return err(Error(Error::InvalidData{}));

  const crypto::StaticPublicKey x = entropy.ephemeral.public_key();
  // The hash takes the plain ephemeral key, not the AES form that is sent, so the responder has to
  // undo the AES before it can mix.
  noise.mix_hash(remote_static).mix_hash(x);
  auto k1 = noise.mix_key(entropy.ephemeral, remote_static);
  if (!k1) return err(std::move(k1).error());

  std::vector<std::uint8_t> message;
  message.reserve(kSessionRequestLen + kSentPaddingLen + 16);
  // The AES key is the router's hash, which is no secret, so this layer only disguises the key
  // bytes; secrecy comes from the Noise keys.
  auto aes = crypto::aes::cbc::Aes::new_encryptor(router_hash, iv);
  message.insert(message.end(), x.bytes().begin(), x.bytes().end());
  aes.encrypt_in_place(std::span(message.data(), 32));
  // Read after the encryption, since the CBC chain runs on: the peer's ephemeral key in
  // SessionCreated is decrypted from this chaining value.
  const auto created_iv = aes.iv();

  const RequestOptions options{net_id, kNtcp2Version, static_cast<std::uint16_t>(kSentPaddingLen),
                               static_cast<std::uint16_t>(local_router_info.size() + kConfirmedPart2Overhead),
                               entropy.timestamp};
  const auto plain = options.serialize();
  message.insert(message.end(), plain.begin(), plain.end());
  {
    ChaChaPoly cipher(k1->span());
    // Seals bytes 32 to 47 in place; the tag appended next fills 48 to 63 and completes the
    // 64-byte fixed part.
    auto tag = cipher.encrypt_with_ad_detached(noise.h(), std::span(message).subspan(32, plain.size()));
    if (!tag) return err(std::move(tag).error());
    message.insert(message.end(), tag->begin(), tag->end());
  }
  message.insert(message.end(), entropy.padding.begin(), entropy.padding.end());
  // Two separate mixes, the sealed options with their tag and then the padding; one mix over all
  // 64 bytes would give another hash. The padding has no tag of its own and is covered only
  // through this hash.
  noise.mix_hash(std::span(message).subspan(32, 32)).mix_hash(std::span(message).subspan(64, 32));

  std::array<std::uint8_t, 32> rh;
  std::copy(router_hash.begin(), router_hash.end(), rh.begin());
  Initiator initiator(SessionRequested{rh, std::move(local_router_info), std::move(entropy.ephemeral), created_iv,
                                       static_key, std::move(noise)});
  return std::pair<Initiator, std::vector<std::uint8_t>>(std::move(initiator), std::move(message));
}

ErrorOr<std::size_t> Initiator::register_session_created(std::span<const std::uint8_t, kSessionCreatedLen> message) {
  // A call in the wrong state also leaves Poisoned, so the handshake cannot be resumed after it.
  State taken = std::exchange(state_, Poisoned{});
  auto* st = std::get_if<SessionRequested>(&taken);
  if (st == nullptr) return err(Error(Error::InvalidState{}));
  KLOG_TRACE(kTarget, "session created", KV("router", router_text(st->router_hash)));

  std::array<std::uint8_t, 32> y_bytes;
  std::copy_n(message.begin(), 32, y_bytes.begin());
  auto aes = crypto::aes::cbc::Aes::new_decryptor(st->router_hash, st->iv);
  aes.decrypt_in_place(y_bytes);
  const crypto::StaticPublicKey y(y_bytes);
  st->noise.mix_hash(y);
  // Both ephemeral keys enter here, so k2 differs for each handshake even between the same two
  // routers.
  auto k2 = st->noise.mix_key(st->ephemeral, y);
  if (!k2) return err(std::move(k2).error());

  std::array<std::uint8_t, 32> block;
  std::copy(message.begin() + 32, message.end(), block.begin());
  {
    ChaChaPoly cipher(k2->span());
    // Works on a copy because the hash further down needs the bytes as received. After opening,
    // the first 16 bytes of the block are the options and the rest is the tag.
    if (auto opened = cipher.decrypt_with_ad_in_place(st->noise.h(), block); !opened) {
      return err(std::move(opened).error());
    }
  }
  const auto options = CreatedOptions::parse(std::span(block).first(16));
  if (!options) return err(Error(Error::InvalidData{}));
  // Mixed only after the tag was checked, as that tag was made over the hash before this frame.
  st->noise.mix_hash(message.subspan(32, 32));
  peer_timestamp_ = options->timestamp;

  state_ = SessionCreated{*k2, st->router_hash, std::move(st->local_router_info), y, st->static_key,
                          std::move(st->noise)};
  // The peer's number as sent, anywhere from 0 to 65535; the padding read for it is then passed to
  // finalize.
  return static_cast<std::size_t>(options->padding_len);
}

ErrorOr<InitiatorFinal> Initiator::finalize(std::span<const std::uint8_t> padding) {
  State taken = std::exchange(state_, Poisoned{});
  auto* st = std::get_if<SessionCreated>(&taken);
  if (st == nullptr) return err(Error(Error::InvalidState{}));
  KLOG_TRACE(kTarget, "confirm session", KV("router", router_text(st->router_hash)));
  // No padding means no mix at all: hashing zero bytes would still change the hash.
  if (!padding.empty()) st->noise.mix_hash(padding);

  // Part 1 (the static key and its tag), then part 2 (the router info block and its tag), each
  // sealed where it lies in the one message.
  const std::size_t ri_len = st->local_router_info.size();
  // A router info of 1000 bytes gives 48 + 1000 + 20 = 1068: part 2 is 1020 bytes, of which 1004
  // are plaintext and 16 the tag.
  std::vector<std::uint8_t> message(kConfirmedPart1Len + ri_len + kConfirmedPart2Overhead);
  const auto part1 = std::span(message).first(kConfirmedPart1Len);
  const auto part2 = std::span(message).subspan(kConfirmedPart1Len);
  const auto part2_plain = part2.first(part2.size() - crypto::chachapoly::kTagSize);

  const crypto::StaticPublicKey s = st->static_key.public_key();
  std::copy(s.bytes().begin(), s.bytes().end(), part1.begin());
  {
    // SessionCreated was already sealed under k2 with the first nonce, so this one starts at 1; a
    // repeated nonce under one key would break the cipher.
    auto cipher = ChaChaPoly::with_nonce(st->k2.span(), 1);
    auto tag = cipher.encrypt_with_ad_detached(st->noise.h(), part1.first(32));
    if (!tag) return err(std::move(tag).error());
    std::copy(tag->begin(), tag->end(), part1.begin() + 32);
  }
  st->noise.mix_hash(part1);
  // Joins our static key with the peer's ephemeral one, so a part 2 that opens shows that we hold
  // the private key sent in part 1.
  auto k3 = st->noise.mix_key(st->static_key, st->remote_ephemeral);
  if (!k3) return err(std::move(k3).error());

  MessageBlock::put_router_info_header(part2_plain.first<MessageBlock::kRouterInfoHeaderLen>(), ri_len);
  std::copy(st->local_router_info.begin(), st->local_router_info.end(),
            part2_plain.begin() + MessageBlock::kRouterInfoHeaderLen);
  {
    ChaChaPoly cipher(k3->span());
    auto tag = cipher.encrypt_with_ad_detached(st->noise.h(), part2_plain);
    if (!tag) return err(std::move(tag).error());
    std::copy(tag->begin(), tag->end(), part2.begin() + static_cast<std::ptrdiff_t>(part2_plain.size()));
  }
  // No further handshake tag uses this hash, but the SipHash keys are derived from it, so both
  // sides must include part 2.
  st->noise.mix_hash(part2);

  return InitiatorFinal{split_data_phase(st->noise.ck().span(), st->noise.h(), Role::Initiator), std::move(message)};
}

}  // namespace korvalen_core::transport::ntcp2
