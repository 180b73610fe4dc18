/*
 * Runs the responder's half of the handshake as three steps that must come in order: create,
 * create_session, then finalize or finalize_in_place. The Noise state moves from step to step
 * inside state_, and each step mixes in the messages exactly as both ends see them, since the next
 * key or tag depends on that hash. A step takes the state out before it works, so a failed or
 * repeated call leaves nothing to go on with. The last step yields the data-phase keys together
 * with the peer's router info.
 */
#include "korvalen-core/transport/ntcp2/responder.hpp"

#include <algorithm>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/message_block.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::transport::ntcp2 {
namespace {

constexpr std::string_view kTarget = "korvalen::ntcp2::responder";
using crypto::chachapoly::ChaChaPoly;

// Ties the router info to the peer: the key it publishes as "s" in its NTCP2 address must be the
// static key used in the handshake. A missing address, a missing option, bad base64 or a wrong
// length all count as no match. The length is tested before the comparison, which would otherwise
// read past the 32 bytes of s.
bool static_key_matches(const primitives::RouterInfo& info, const crypto::StaticPublicKey& s) {
  const auto* address = info.address(primitives::TransportKind::Ntcp2);
  if (address == nullptr) return false;
  const auto* text = address->options.get("s");
  if (text == nullptr) return false;
  const auto decoded = crypto::base64_decode(text->view());
  return decoded && decoded->size() == 32 && std::equal(decoded->begin(), decoded->end(), s.bytes().begin());
}

}  // namespace

ErrorOr<std::pair<Responder, std::size_t>> Responder::create(crypto::NoiseState noise,
                                                             std::span<const std::uint8_t, 32> router_hash,
                                                             const crypto::StaticPrivateKey& static_key,
                                                             std::span<const std::uint8_t, 16> iv,
                                                             std::span<const std::uint8_t, kSessionRequestLen> message,
                                                             std::uint8_t net_id, LogLimiter* log) {
  KLOG_TRACE(kTarget, "accept new connection");
  std::array<std::uint8_t, 32> x_bytes;
  std::copy_n(message.begin(), 32, x_bytes.begin());
  // The ephemeral key travels under AES-CBC, keyed with our router hash, so a peer has to know
  // that hash to be understood.
  auto aes = crypto::aes::cbc::Aes::new_decryptor(router_hash, iv);
  aes.decrypt_in_place(x_bytes);
  // The last ciphertext block of the key becomes the IV for our own key in create_session, which
  // continues the CBC chain. It is taken from message, which still holds the ciphertext, and not
  // from x_bytes, which is decrypted by now.
  std::array<std::uint8_t, 16> created_iv;
  std::copy_n(message.begin() + 16, 16, created_iv.begin());

  const crypto::StaticPublicKey x(x_bytes);
  // The decrypted key is what gets hashed, and before the options are opened, because the
  // resulting h is their associated data.
  noise.mix_hash(x);
  auto k1 = noise.mix_key(static_key, x);
  if (!k1) return err(std::move(k1).error());
  // 16 bytes of options and their 16-byte tag, copied because they are opened in place while
  // message is still needed as received.
  std::array<std::uint8_t, 32> block;
  std::copy(message.begin() + 32, message.end(), block.begin());
  {
    ChaChaPoly cipher(k1->span());
    if (auto opened = cipher.decrypt_with_ad_in_place(noise.h(), block); !opened) return err(std::move(opened).error());
  }
  // The ciphertext is mixed in, not the opened block, and only after the opening, which needs the
  // earlier h.
  noise.mix_hash(message.subspan(32, 32));

  // The fields are read after the tag has been verified, so the checks below judge what the peer
  // really sealed.
  const auto options = RequestOptions::parse(std::span(block).first(16));
  if (!options) return err(Error(Error::InvalidData{}));
  if (options->network_id != net_id) {
    if (auto suppressed = admit(log, LogKind::NetworkIdMismatch)) {
      KLOG_WARN(kTarget, "network id mismatch", KV("local_net_id", net_id), KV("remote_net_id", options->network_id),
                KV("suppressed", *suppressed));
    }
    return err(Error(Error::InvalidData{}));
  }
  if (options->version != kNtcp2Version) {
    if (auto suppressed = admit(log, LogKind::VersionMismatch)) {
      KLOG_WARN(kTarget, "ntcp2 version mismatch", KV("local_version", kNtcp2Version),
                KV("remote_version", options->version), KV("suppressed", *suppressed));
    }
    return err(Error(Error::InvalidData{}));
  }
  KLOG_TRACE(kTarget, "ntcp2 session accepted", KV("padding_len", options->padding_len),
             KV("m3_p2_len", options->m3p2len));

  std::array<std::uint8_t, 32> rh;
  std::copy(router_hash.begin(), router_hash.end(), rh.begin());
  // The padding length is also returned, because the caller has to read that many bytes next and
  // pass them to create_session. Without them the hash would differ from the peer's.
  Responder responder(SessionRequested{created_iv, options->m3p2len, std::move(noise), x, rh, options->padding_len},
                      options->timestamp, x_bytes);
  return std::pair<Responder, std::size_t>(std::move(responder), options->padding_len);
}

ErrorOr<ResponderCreated> Responder::create_session(std::span<const std::uint8_t> padding, HandshakeEntropy entropy) {
  // Poisoned stays behind on each early return, so a later call gives InvalidState and can't reuse
  // a half-mixed hash.
  State taken = std::exchange(state_, Poisoned{});
  auto* st = std::get_if<SessionRequested>(&taken);
  if (st == nullptr) return err(Error(Error::InvalidState{}));
  KLOG_TRACE(kTarget, "create session", KV("padding_len", padding.size()));
  // Empty padding is left out altogether, since mixing in nothing would still change h.
  if (!padding.empty()) st->noise.mix_hash(padding);

  const crypto::StaticPublicKey y = entropy.ephemeral.public_key();
  // As with the peer's key, the plain bytes are hashed, and the AES layer below covers just the
  // copy that is sent.
  st->noise.mix_hash(y);
  auto k2 = st->noise.mix_key(entropy.ephemeral, st->remote_ephemeral);
  if (!k2) return err(std::move(k2).error());

  std::vector<std::uint8_t> message;
  message.reserve(kSessionCreatedLen + kSentPaddingLen);
  message.insert(message.end(), y.bytes().begin(), y.bytes().end());
  auto aes = crypto::aes::cbc::Aes::new_encryptor(st->router_hash, st->iv);
  aes.encrypt_in_place(std::span(message.data(), 32));

  const auto options = CreatedOptions{static_cast<std::uint16_t>(kSentPaddingLen), entropy.timestamp}.serialize();
  message.insert(message.end(), options.begin(), options.end());
  {
    ChaChaPoly cipher(k2->span());
    // Seals the 16 option bytes where they lie, behind the 32 key bytes. The tag is appended next,
    // so the sealed part covers bytes 32 to 64 and the padding starts at 64.
    auto tag = cipher.encrypt_with_ad_detached(st->noise.h(), std::span(message).subspan(32, 16));
    if (!tag) return err(std::move(tag).error());
    message.insert(message.end(), tag->begin(), tag->end());
  }
  message.insert(message.end(), entropy.padding.begin(), entropy.padding.end());
  // Options with tag and padding are mixed as two separate inputs, after sealing, which used the
  // earlier h. The second span requires 32 bytes of padding to be present.
  st->noise.mix_hash(std::span(message).subspan(32, 32)).mix_hash(std::span(message).subspan(64, 32));

  const std::size_t confirmed_len = kConfirmedPart1Len + st->m3p2len;
  // k2 is kept because the first part of SessionConfirmed is sealed with it as well. The ephemeral
  // key is needed once more to derive k3.
  state_ = SessionCreated{std::move(entropy.ephemeral), *k2, std::move(st->noise)};
  return ResponderCreated{std::move(message), confirmed_len};
}

ErrorOr<ResponderFinal> Responder::finalize(std::span<const std::uint8_t> message, LogLimiter* log) {
  // Opening overwrites its input, so the caller's read-only bytes are copied first.
  std::vector<std::uint8_t> copy(message.begin(), message.end());
  return finalize_in_place(copy, log);
}

ErrorOr<ResponderFinal> Responder::finalize_in_place(std::span<std::uint8_t> message, LogLimiter* log) {
  State taken = std::exchange(state_, Poisoned{});
  auto* st = std::get_if<SessionCreated>(&taken);
  if (st == nullptr) return err(Error(Error::InvalidState{}));
  KLOG_TRACE(kTarget, "finalize ntcp2 handshake", KV("message_len", message.size()));
  // Keeps first and subspan below within the message.
  if (message.size() < kConfirmedPart1Len) return err(Error(Error::InvalidData{}));

  // Each part is hashed as it came over the wire, then opened where it lies under the hash from
  // before it; a failure ends the handshake, so the state mixed ahead of the check is never used.
  std::array<std::uint8_t, 32> ad;
  const auto part1 = message.first(kConfirmedPart1Len);
  std::copy_n(st->noise.h().begin(), ad.size(), ad.begin());
  st->noise.mix_hash(part1);
  {
    // Nonce 0 of k2 was spent on the options of SessionCreated, so this part uses 1.
    auto cipher = ChaChaPoly::with_nonce(st->k2.span(), 1);
    if (auto opened = cipher.decrypt_with_ad_in_place(ad, part1); !opened) {
      KLOG_DEBUG(kTarget, "failed to decrypt remote's public key", KV("error", opened.error()));
      return err(std::move(opened).error());
    }
  }
  const crypto::StaticPublicKey s(std::span<const std::uint8_t, 32>(part1.data(), 32));
  // Part 2 opens only under a key that depends on s, so a peer that sent someone else's public key
  // without holding its private half fails there.
  auto k3 = st->noise.mix_key(st->ephemeral, s);
  if (!k3) return err(std::move(k3).error());

  const auto part2_wire = message.subspan(kConfirmedPart1Len);
  std::copy_n(st->noise.h().begin(), ad.size(), ad.begin());
  st->noise.mix_hash(part2_wire);
  {
    ChaChaPoly cipher(k3->span());
    if (auto opened = cipher.decrypt_with_ad_in_place(ad, part2_wire); !opened) {
      KLOG_DEBUG(kTarget, "failed to decrypt remote's router info", KV("error", opened.error()));
      return err(std::move(opened).error());
    }
  }
  // Drops the tag. The subtraction relies on the opening above having failed for anything shorter
  // than one.
  const auto part2 = part2_wire.first(part2_wire.size() - crypto::chachapoly::kTagSize);

  // The router info has to be the first block, and blocks behind it are not looked at. ri_block
  // points into first and its bytes lie in message, so both must outlive the parsing below.
  auto first = MessageBlock::parse(part2);
  const auto* ri_block = first ? first->value.get<MessageBlock::RouterInfo>() : nullptr;
  if (ri_block == nullptr) {
    if (auto suppressed = admit(log, LogKind::BadRouterInfo)) {
      KLOG_WARN(kTarget, "failed to parse router info",
                KV("message", first ? first->value.debug() : std::string("None")), KV("suppressed", *suppressed));
    }
    return err(Error(Error::InvalidData{}));
  }
  // Declared outside the if so that the limits stay in force until the function returns, covering
  // the parsing and the key check.
  std::optional<korvalen_base::log::LimitScope> limited;
  if (log) log->limit_parsers(limited);
  auto info = primitives::RouterInfo::parse(ri_block->router_info);
  if (!info || !static_key_matches(*info, s)) {
    if (auto suppressed = admit(log, LogKind::BadRouterInfo)) {
      KLOG_WARN(kTarget, "received malformed `RouterInfo` message block", KV("suppressed", *suppressed));
    }
    return err(Error(Error::InvalidData{}));
  }
  // The split comes last because ck must include the k3 step and h both parts of the message. The
  // role decides which key sends and which receives.
  return ResponderFinal{split_data_phase(st->noise.ck().span(), st->noise.h(), Role::Responder), std::move(*info)};
}

}  // namespace korvalen_core::transport::ntcp2
