#pragma once
// One direction of a ratchet session: the chain that yields, message by message, a session tag
// and the ChaCha20-Poly1305 key of that message, and the state of the direction's DH ratchet,
// which both ends drive with NextKey blocks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/destination/session/log_limiter.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/i2np/garlic.hpp"

namespace korvalen_core::destination::session {

using error::SessionError;
using i2np::garlic::NextKeyKind;

// One usable tag; handed to the caller, never kept by the tag set.
struct TagSetEntry {
  crypto::SecretBytes<32> key;
  std::uint64_t tag = 0;  // the first 8 derived bytes, read little-endian
  std::uint16_t tag_index = 0;
  std::uint16_t tag_set_id = 0;

  std::array<std::uint8_t, 8> tag_bytes() const noexcept;
};

// (tag set id, tag index): what acknowledgements name.
using TagCoordinates = std::pair<std::uint16_t, std::uint16_t>;

enum class KeyStateKind : std::uint8_t {
  Uninitialized,
  AwaitingReverseKey,
  AwaitingReverseKeyConfirmation,
  Active,
  Poisoned,
};

struct KeyState {
  KeyStateKind kind = KeyStateKind::Uninitialized;
  std::uint16_t send_key_id = 0;
  std::uint16_t recv_key_id = 0;
  std::optional<crypto::EphemeralPrivateKey> private_key;
  std::optional<crypto::StaticPublicKey> remote_key;
  std::optional<crypto::StaticPublicKey> public_key;  // of private_key, kept for the blocks resent

  std::string debug() const;
};

// "ForwardKey { key_id: 1, key_exists: true, reverse_requested: false }"; no key bytes.
std::string debug(const NextKeyKind& kind);

inline constexpr std::uint16_t kMaxKeyId = 32767;
inline constexpr std::uint16_t kDefaultNextKeyStart = 20000;

class TagSet {
 public:
  // The first NextKey block rides on the message that uses tag index `next_key_start`.
  TagSet(std::span<const std::uint8_t, 32> root_key, std::span<const std::uint8_t, 32> tag_set_key,
         std::uint16_t next_key_start = kDefaultNextKeyStart) noexcept;

  // Nothing once 65,535 entries (indexes 0 to 65,534) have been drawn.
  std::optional<TagSetEntry> next_entry() noexcept;

  // On a send tag set: the NextKey block due with the entry just drawn, if any.
  Result<std::optional<NextKeyKind>, SessionError> next_key(crypto::RandomFill fill);
  // A received NextKey block: the block to send back, if any. Completing a key exchange replaces
  // the chains by the DH-ratcheted ones. A peer key that X25519 refuses fails with InvalidKey
  // and changes nothing.
  // Lines that the remote causes go through `log` when one is given.
  Result<std::optional<NextKeyKind>, SessionError> handle_next_key(const NextKeyKind& kind, crypto::RandomFill fill,
                                                                   SessionLog* log = nullptr);

  std::uint16_t next_index() const noexcept { return index_; }
  std::uint16_t tag_set_id() const noexcept { return tag_set_id_; }
  const KeyState& key_state() const noexcept { return state_; }

 private:
  void derive_chains(std::span<const std::uint8_t, 32> tag_set_key) noexcept;
  Result<void, SessionError> dh_ratchet(crypto::EphemeralPrivateKey own, const crypto::StaticPublicKey& remote,
                                        std::uint16_t send_key_id, std::uint16_t recv_key_id);

  crypto::SecretBytes<32> root_key_;
  crypto::SecretBytes<32> tag_chain_key_;
  crypto::SecretBytes<32> tag_constant_;
  crypto::SecretBytes<32> key_chain_key_;
  std::uint16_t index_ = 0;
  std::uint16_t tag_set_id_ = 0;
  std::uint16_t next_key_start_;
  KeyState state_;
};

}  // namespace korvalen_core::destination::session
