/*
 * Opens a reply to a NewSession by replaying the handshake from the saved state. The hash and
 * chaining key advance step by step, two authenticated sections are checked against them, and the
 * final chaining key is split into one tag set per direction. Tags from the reply tag set decide
 * which saved state a reply is opened with.
 */
#include "korvalen-core/destination/session/outbound.hpp"

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

namespace {
constexpr std::string_view kTarget = "korvalen::destination::session::outbound";
using crypto::chachapoly::ChaChaPoly;
}  // namespace

TagSet create_nsr_tag_set(std::span<const std::uint8_t, 32> ck) {
  Key32 tag_set_key;
  crypto::hkdf::derive(ck, {}, label("SessionReplyTags"), tag_set_key.span());
  return TagSet(ck, tag_set_key.span());
}

Result<OpenedSessionReply, SessionError> handle_new_session_reply(const NewSessionState& state,
                                                                  const TagSetEntry&,
                                                                  std::span<const std::uint8_t> message,
                                                                  std::uint16_t next_key_start, SessionLog* log) {
  // The fixed fields take 4 (length) + 8 (tag) + 32 (ephemeral key) + 16 (MAC) = 60 bytes, so the
  // subspans below stay in bounds; the payload section may still be empty.
  if (message.size() < kMinNewSessionReplyLen) {
    if (auto suppressed = admit(log, SessionLine::ShortNewSessionReply)) {
      KLOG_WARN(kTarget, "`NewSessionReply` is too short", KV("remote", state.remote),
                KV("payload_len", message.size()), KV("suppressed", *suppressed));
    }
    return err(SessionError::Malformed);
  }
  const auto ephemeral = crypto::elligator2::decode(message.subspan<12, 32>());
  // Working on copies leaves `state` intact, so a failed or further reply starts from the same
  // values.
  Key32 h = state.handshake_hash;
  Key32 ck = state.chaining_key;
  mix_hash(h, message.subspan(4, kTagSize));
  mix_hash(h, ephemeral.bytes());
  // Only the effect on `ck` is needed here; the section key comes from the second mix.
  if (auto ee = mix_key(ck, state.ephemeral_key, ephemeral); !ee) return err(ee.error());
  auto k = mix_key(ck, state.local_static_key, ephemeral);
  if (!k) return err(k.error());
  const auto key_section = message.subspan(44, 16);
  std::vector<std::uint8_t> empty(key_section.begin(), key_section.end());
  // Sixteen bytes hold just a MAC, so this yields no plaintext and only proves that both sides
  // agree on `h` and `k`.
  if (!ChaChaPoly(k->span()).decrypt_with_ad(h.span(), empty)) return err(SessionError::Chacha);
  // Takes the section as received, after its check, since the payload is authenticated against
  // this newer hash.
  mix_hash(h, key_section);

  Key32 kab;
  Key32 kba;
  crypto::hkdf::derive_pair(ck.span(), {}, {}, kab.span(), kba.span());
  Key32 payload_key;
  crypto::hkdf::derive(kba.span(), {}, label("AttachPayloadKDF"), payload_key.span());
  const auto payload_section = message.subspan(60);
  std::vector<std::uint8_t> payload(payload_section.begin(), payload_section.end());
  if (!ChaChaPoly(payload_key.span()).decrypt_with_ad(h.span(), payload)) return err(SessionError::Chacha);
  // `kab` drives our sending and `kba` our receiving; swapping them would break both directions.
  return OpenedSessionReply{std::move(payload), TagSet(ck.span(), kab.span(), next_key_start),
                            TagSet(ck.span(), kba.span(), next_key_start)};
}

}  // namespace korvalen_core::destination::session
