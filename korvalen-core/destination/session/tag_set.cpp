/*
 * Derives the per-message tags and keys of one session direction and replaces their chains through
 * Diffie-Hellman exchanges. The constructor seeds the chains and next_entry() advances them one
 * message at a time. Once the index passes next_key_start_, next_key() yields the block to send,
 * and handle_next_key() consumes the peer's blocks; when both keys of an exchange are known, it
 * calls dh_ratchet(), which derives new chains from the old root key and restarts the index. Both
 * block methods take state_ out and leave Poisoned in its place, so a path that does not put a
 * state back ends the key exchange for good.
 */
#include "korvalen-core/destination/session/tag_set.hpp"

#include <fmt/format.h>

#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::destination::session {

namespace {

constexpr std::string_view kTarget = "korvalen::destination::session";

// Views the characters without copying and without a terminating zero, so the text must outlive
// the span; the callers here pass string literals.
std::span<const std::uint8_t> label(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using i2np::garlic::ForwardKey;
using i2np::garlic::ReverseKey;

const char* kind_name(KeyStateKind kind) noexcept {
  switch (kind) {
    case KeyStateKind::Uninitialized: return "Uninitialized";
    case KeyStateKind::AwaitingReverseKey: return "AwaitingReverseKey";
    case KeyStateKind::AwaitingReverseKeyConfirmation: return "AwaitingReverseKeyConfirmation";
    case KeyStateKind::Active: return "Active";
    case KeyStateKind::Poisoned: return "Poisoned";
  }
  return "?";
}

// Stands in state_ while a block is being worked on, and stays there when the work ends in an
// unrecoverable error.
KeyState poisoned() { return KeyState{KeyStateKind::Poisoned, 0, 0, std::nullopt, std::nullopt, std::nullopt}; }

crypto::EphemeralPrivateKey new_key(crypto::RandomFill fill) { return crypto::EphemeralPrivateKey::random(fill); }

}  // namespace

// Writes the lowest byte first, the reverse of how next_entry() assembles the number: tag 0x0102
// gives 02 01 followed by six zero bytes.
std::array<std::uint8_t, 8> TagSetEntry::tag_bytes() const noexcept {
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(tag >> (8 * i));
  return out;
}

// Prints the kind and key ids and leaves out the key fields, so the text can go into log lines.
std::string KeyState::debug() const {
  switch (kind) {
    case KeyStateKind::Uninitialized:
    case KeyStateKind::Poisoned:
      return fmt::format("KeyState::{}", kind_name(kind));
    default:
      return fmt::format("KeyState::{} {{ send_key_id: {}, recv_key_id: {} }}", kind_name(kind), send_key_id,
                         recv_key_id);
  }
}

std::string debug(const NextKeyKind& kind) {
  if (const auto* forward = std::get_if<ForwardKey>(&kind)) {
    return fmt::format("ForwardKey {{ key_id: {}, key_exists: {}, reverse_requested: {} }}", forward->key_id,
                       forward->public_key.has_value(), forward->reverse_requested);
  }
  const auto& reverse = std::get<ReverseKey>(kind);
  return fmt::format("ReverseKey {{ key_id: {}, key_exists: {} }}", reverse.key_id, reverse.public_key.has_value());
}

TagSet::TagSet(std::span<const std::uint8_t, 32> root_key, std::span<const std::uint8_t, 32> tag_set_key,
               std::uint16_t next_key_start) noexcept
    : root_key_(root_key), next_key_start_(next_key_start) {
  // Reads root_key_, which the initializer list has already set, and then overwrites it.
  derive_chains(tag_set_key);
}

// Mixes a new tag set key into the root key and splits the result in steps: root key to chain key,
// chain key to tag key and message key chain, tag key to tag chain and tag constant. The root key
// is replaced as well, so each ratchet depends on all earlier ones and both ends must run the same
// sequence.
void TagSet::derive_chains(std::span<const std::uint8_t, 32> tag_set_key) noexcept {
  crypto::SecretBytes<32> chain_key;
  crypto::SecretBytes<32> tag_key;
  crypto::hkdf::derive_pair(root_key_.span(), tag_set_key, label("KDFDHRatchetStep"), root_key_.span(),
                            chain_key.span());
  crypto::hkdf::derive_pair(chain_key.span(), {}, label("TagAndKeyGenKeys"), tag_key.span(), key_chain_key_.span());
  crypto::hkdf::derive_pair(tag_key.span(), {}, label("STInitialization"), tag_chain_key_.span(),
                            tag_constant_.span());
}

std::optional<TagSetEntry> TagSet::next_entry() noexcept {
  // The index stops at 65,535 instead of wrapping, because a wrap to 0 would repeat tag indexes
  // within one tag set id.
  if (index_ == 0xffff) return std::nullopt;
  TagSetEntry entry;
  entry.tag_index = index_++;
  entry.tag_set_id = tag_set_id_;
  crypto::SecretBytes<32> out;
  // The tag chain key is both input and output, so each draw replaces it and an entry cannot be
  // drawn a second time.
  crypto::hkdf::derive_pair(tag_chain_key_.span(), tag_constant_.span(), label("SessionTagKeyGen"),
                            tag_chain_key_.span(), out.span());
  // Running from byte 7 down leaves out[0] in the lowest eight bits, which gives the little-endian
  // reading.
  for (int i = 7; i >= 0; --i) entry.tag = (entry.tag << 8) | out[i];
  // The key chain moves once for each tag, which keeps tag n and key n together on both ends.
  crypto::hkdf::derive_pair(key_chain_key_.span(), {}, label("SymmetricRatchet"), key_chain_key_.span(),
                            entry.key.span());
  return entry;
}

Result<void, SessionError> TagSet::dh_ratchet(crypto::EphemeralPrivateKey own, const crypto::StaticPublicKey& remote,
                                              std::uint16_t send_key_id, std::uint16_t recv_key_id) {
  // The agreement runs before any member is touched, so a refused key leaves chains, index and ids
  // as they were.
  auto shared = own.diffie_hellman(remote);
  if (!shared) return err(SessionError::InvalidKey);
  crypto::SecretBytes<32> tag_set_key;
  crypto::hkdf::derive(shared->span(), {}, label("XDHRatchetTagSet"), tag_set_key.span());
  derive_chains(tag_set_key.span());
  // Both ends compute the same id from the same pair of key ids: (0, 0) gives 1, (1, 0) gives 2,
  // (1, 1) gives 3. With both ids at kMaxKeyId the sum is 65,535, which still fits 16 bits.
  tag_set_id_ = static_cast<std::uint16_t>(send_key_id + recv_key_id + 1);
  index_ = 0;
  // Must be read before own is moved into the state below.
  const auto own_public = own.public_key();
  state_ = KeyState{KeyStateKind::Active, send_key_id, recv_key_id, std::move(own), remote, own_public};
  return Ok{};
}

Result<std::optional<NextKeyKind>, SessionError> TagSet::next_key(crypto::RandomFill fill) {
  // The drawn entry has already advanced index_. With a start of 20000, drawing index 20000 leaves
  // 20001 here, and that is the first message to carry a block.
  if (index_ <= next_key_start_) return std::optional<NextKeyKind>{};
  KeyState state = std::exchange(state_, poisoned());
  const std::uint16_t s = state.send_key_id;
  const std::uint16_t r = state.recv_key_id;
  switch (state.kind) {
    case KeyStateKind::Uninitialized: {
      auto key = new_key(fill);
      const auto public_key = key.public_key();
      state_ = KeyState{KeyStateKind::AwaitingReverseKey, 0, 0, std::move(key), std::nullopt, public_key};
      return std::optional<NextKeyKind>{ForwardKey{0, public_key, true}};
    }
    case KeyStateKind::AwaitingReverseKey: {
      // Repeats the outstanding request until the reply arrives. Ids 0 and 0 mark the first
      // exchange, which must resend the public key; later requests have r of at least 1 and ask
      // only for the peer's key.
      NextKeyKind block = s == 0 && r == 0 ? NextKeyKind{ForwardKey{0, *state.public_key, true}}
                                           : NextKeyKind{ForwardKey{r, std::nullopt, true}};
      state_ = std::move(state);
      return std::optional<NextKeyKind>{std::move(block)};
    }
    case KeyStateKind::AwaitingReverseKeyConfirmation: {
      NextKeyKind block = ForwardKey{s, *state.public_key, false};
      state_ = std::move(state);
      return std::optional<NextKeyKind>{std::move(block)};
    }
    case KeyStateKind::Active: {
      // The two sides take turns renewing keys. An odd id such as 1 makes this end offer a new key
      // of its own; an even one such as 2 makes it ask for a new key from the peer.
      if (tag_set_id_ % 2 == 1) {
        // Id 32766 may still move to 32767, but 32767 has no successor. The error returns with
        // state_ poisoned, so later attempts fail with InvalidState.
        if (s >= kMaxKeyId) {
          KLOG_WARN(kTarget, "send key id is too large", KV("key_id", s + 1));
          return err(SessionError::SessionTerminated);
        }
        auto key = new_key(fill);
        const auto public_key = key.public_key();
        const auto next = static_cast<std::uint16_t>(s + 1);
        // The ids run ahead here while the chains and tag_set_id_ stay old until the confirmation.
        // The remote key is kept because that confirmation carries none.
        state_ = KeyState{KeyStateKind::AwaitingReverseKeyConfirmation, next, r, std::move(key), state.remote_key,
                          public_key};
        return std::optional<NextKeyKind>{ForwardKey{next, public_key, false}};
      }
      if (r >= kMaxKeyId) {
        KLOG_WARN(kTarget, "receive key id is too large", KV("key_id", r + 1));
        return err(SessionError::SessionTerminated);
      }
      const auto next = static_cast<std::uint16_t>(r + 1);
      // The private key stays in the state, to be combined with the new key the peer sends.
      state.kind = KeyStateKind::AwaitingReverseKey;
      state.recv_key_id = next;
      state_ = std::move(state);
      return std::optional<NextKeyKind>{ForwardKey{next, std::nullopt, true}};
    }
    case KeyStateKind::Poisoned:
      break;
  }
  KLOG_WARN(kTarget, "invalid state for tag set when generating next key", KV("state", state.debug()));
  return err(SessionError::InvalidState);
}

Result<std::optional<NextKeyKind>, SessionError> TagSet::handle_next_key(const NextKeyKind& kind,
                                                                         crypto::RandomFill fill, SessionLog* log) {
  KeyState state = std::exchange(state_, poisoned());
  const std::uint16_t s = state.send_key_id;
  const std::uint16_t r = state.recv_key_id;
  const auto* forward = std::get_if<ForwardKey>(&kind);
  const auto* reverse = std::get_if<ReverseKey>(&kind);
  // A refused DH fails this block only: the state goes back as it was.
  auto ratchet = [&](crypto::EphemeralPrivateKey own, const crypto::StaticPublicKey& remote, std::uint16_t send_id,
                     std::uint16_t recv_id, std::optional<NextKeyKind> reply)
      -> Result<std::optional<NextKeyKind>, SessionError> {
    if (auto result = dh_ratchet(std::move(own), remote, send_id, recv_id); !result) {
      state_ = std::move(state);
      if (auto suppressed = admit(log, SessionLine::RefusedNextKey)) {
        KLOG_WARN(kTarget, "refused next key", KV("kind", debug(kind)), KV("suppressed", *suppressed));
      }
      return err(result.error());
    }
    return reply;
  };
  auto too_large = [&](std::uint16_t key_id) -> bool {
    if (key_id <= kMaxKeyId) return false;
    // admit() only decides whether a line is written; the outcome for the block is the same either
    // way.
    if (auto suppressed = admit(log, SessionLine::NextKeyIdTooLarge)) {
      KLOG_ERROR(kTarget, "key id is too large", KV("max_key_id", kMaxKeyId), KV("key_id", key_id),
                 KV("suppressed", *suppressed));
    }
    return true;
  };

  switch (state.kind) {
    case KeyStateKind::Uninitialized:
      // The first exchange must bring key 0 itself and ask for one in return. The reply carries
      // the fresh public key, and this end is Active with tag set id 1 at once.
      if (forward && forward->key_id == 0 && forward->public_key && forward->reverse_requested) {
        auto key = new_key(fill);
        const auto public_key = key.public_key();
        return ratchet(std::move(key), *forward->public_key, 0, 0, NextKeyKind{ReverseKey{0, public_key}});
      }
      break;
    case KeyStateKind::AwaitingReverseKey:
      if (reverse && reverse->public_key) {
        // A copy, so that the state still holds its private key if the agreement is refused and
        // the state is put back.
        crypto::EphemeralPrivateKey own = *state.private_key;
        return ratchet(std::move(own), *reverse->public_key, s, r, std::nullopt);
      }
      break;
    case KeyStateKind::AwaitingReverseKeyConfirmation:
      if (reverse && !reverse->public_key) {
        crypto::EphemeralPrivateKey own = *state.private_key;
        const auto remote = *state.remote_key;
        return ratchet(std::move(own), remote, s, r, std::nullopt);
      }
      break;
    case KeyStateKind::Active:
      // The peer renewed its key: ours stays, and the reply confirms with our current id and no
      // key. From ids (0, 0), ForwardKey 1 leads to (1, 0).
      if (forward && forward->public_key && !forward->reverse_requested && forward->key_id > s) {
        if (too_large(forward->key_id)) return err(SessionError::SessionTerminated);
        crypto::EphemeralPrivateKey own = *state.private_key;
        return ratchet(std::move(own), *forward->public_key, forward->key_id, r,
                       NextKeyKind{ReverseKey{r, std::nullopt}});
      }
      // The peer asks for a new key of ours, which is combined with its known key. From ids (1,
      // 0), a request for 1 leads to (1, 1).
      if (forward && !forward->public_key && forward->reverse_requested && forward->key_id > r) {
        if (too_large(forward->key_id)) return err(SessionError::SessionTerminated);
        auto key = new_key(fill);
        const auto public_key = key.public_key();
        const auto remote = *state.remote_key;
        return ratchet(std::move(key), remote, s, forward->key_id, NextKeyKind{ReverseKey{forward->key_id, public_key}});
      }
      // Peers resend blocks until answered, so a repeat is normal here. Its id is no longer
      // greater than the stored one, and it is dropped without a second ratchet.
      state_ = std::move(state);
      if (forward) {
        KLOG_DEBUG(kTarget, "received unexpected `ForwardKey`, possibly duplicate", KV("kind", debug(kind)));
      } else {
        KLOG_DEBUG(kTarget, "received unexpected `ReverseKey`, possibly duplicate", KV("kind", debug(kind)));
      }
      return std::optional<NextKeyKind>{};
    case KeyStateKind::Poisoned:
      break;
  }
  // Reached without restoring state_, so it stays Poisoned and later NextKey blocks fail too;
  // next_entry() does not look at it and can go on drawing.
  if (auto suppressed = admit(log, SessionLine::NextKeyOutOfState)) {
    KLOG_WARN(kTarget, "invalid key state/next key kind combination", KV("state", state.debug()),
              KV("kind", debug(kind)), KV("suppressed", *suppressed));
  }
  return err(SessionError::InvalidState);
}

}  // namespace korvalen_core::destination::session
