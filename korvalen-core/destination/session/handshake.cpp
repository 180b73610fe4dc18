/*
 * Steps the handshake by replacing the running hash and chaining key in place, and seals or opens
 * messages under one tag set entry. The caller's order of mixes is the protocol, as both sides
 * must make the same sequence to reach equal keys.
 */
#include "korvalen-core/destination/session/handshake.hpp"

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::destination::session {

void mix_hash(Key32& h, std::span<const std::uint8_t> data) noexcept {
  const auto digest = crypto::sha256({h.span(), data});
  h = Key32(digest);
}

Result<Key32, SessionError> mix_shared(Key32& ck, const crypto::SharedSecret& shared) noexcept {
  // Both outputs go to locals because `ck` is still being read as the input; it is replaced once
  // both keys exist.
  Key32 next;
  Key32 key;
  crypto::hkdf::derive_pair(ck.span(), shared.span(), {}, next.span(), key.span());
  ck = next;
  return key;
}

std::vector<std::uint8_t> seal_existing_session(const TagSetEntry& entry, std::span<const std::uint8_t> payload) {
  const auto tag = entry.tag_bytes();
  // No length prefix is written: a 100-byte payload gives 8 + 100 + 16 = 124 bytes, and the caller
  // adds the 4 bytes that open_existing_session skips.
  std::vector<std::uint8_t> out(kTagSize + payload.size() + crypto::chachapoly::kTagSize);
  std::copy(tag.begin(), tag.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kTagSize);
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(entry.key.span(), entry.tag_index);
  auto sealed = cipher.encrypt_with_ad_detached(tag, std::span<std::uint8_t>(out).subspan(kTagSize, payload.size()));
  // A tag index is at most 65,534, far from the counter's end.
  std::copy(sealed->begin(), sealed->end(), out.end() - crypto::chachapoly::kTagSize);
  return out;
}

Result<std::vector<std::uint8_t>, SessionError> open_existing_session(const TagSetEntry& entry,
                                                                       std::span<const std::uint8_t> message) {
  constexpr std::size_t header = kGarlicLengthSize + kTagSize;
  // The least that passes is 4 + 8 + 16 = 28 bytes, an empty payload; this also keeps the offsets
  // below inside `message`.
  if (message.size() < header + crypto::chachapoly::kTagSize) return err(SessionError::Chacha);
  std::vector<std::uint8_t> buffer(message.begin() + header, message.end());
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(entry.key.span(), entry.tag_index);
  if (!cipher.decrypt_with_ad(message.subspan(kGarlicLengthSize, kTagSize), buffer)) return err(SessionError::Chacha);
  return buffer;
}

}  // namespace korvalen_core::destination::session
