#pragma once
// A destination's static X25519 key with the Noise state (IKelg2+hs2) that every ratchet
// handshake starts from, and the two halves of the first handshake message, the NewSession.

#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/destination/session/log_limiter.hpp"
#include "korvalen-core/crypto/random_source.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/destination/session/handshake.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/primitives/destination_id.hpp"

namespace korvalen_core::destination::session {

using primitives::DestinationId;
using i2np::Duration;

// An opened NewSession.
struct DecryptedNewSession {
  Key32 chaining_key;
  Key32 handshake_hash;
  crypto::StaticPublicKey remote_ephemeral_key;  // decoded, not the representative
  crypto::StaticPublicKey remote_static_key;
  std::vector<std::uint8_t> payload;  // garlic blocks, not parsed yet
};

// What the initiator keeps of one NewSession it sent, to open the replies to it.
struct NewSessionState {
  Key32 chaining_key;
  Key32 handshake_hash;
  DestinationId remote;
  crypto::StaticPrivateKey local_static_key;
  crypto::EphemeralPrivateKey ephemeral_key;
};

struct CreatedNewSession {
  NewSessionState state;
  std::vector<std::uint8_t> message;  // without the garlic length
};

inline constexpr std::size_t kMinNewSessionLen = 100;
inline constexpr std::size_t kNewSessionOverhead = 32 + 48 + 16;

class RatchetKeyContext {
 public:
  explicit RatchetKeyContext(crypto::StaticPrivateKey static_key);

  // `message` is the garlic body with its 4-byte length. Malformed when shorter than 100 bytes,
  // Chacha when a section does not authenticate, InvalidKey when X25519 refuses a sender key.
  // Lines that the sender causes go through `log` when one is given.
  Result<DecryptedNewSession, SessionError> decrypt_new_session(std::span<const std::uint8_t> message,
                                                                SessionLog* log = nullptr) const;

  // A NewSession to `remote_key` whose payload holds the date, our lease set and `payload` as a
  // data clove for `remote`. Malformed when the payload does not fit a clove, InvalidKey when
  // X25519 refuses the remote key.
  Result<CreatedNewSession, SessionError> create_new_session(const DestinationId& local, const DestinationId& remote,
                                                             const crypto::StaticPublicKey& remote_key,
                                                             std::span<const std::uint8_t> lease_set,
                                                             std::span<const std::uint8_t> payload,
                                                             Duration time_since_epoch, crypto::RandomFill fill) const;

  // The same around garlic blocks built by the caller.
  Result<CreatedNewSession, SessionError> seal_new_session(const DestinationId& remote,
                                                           const crypto::StaticPublicKey& remote_key,
                                                           std::span<const std::uint8_t> payload_blocks,
                                                           crypto::RandomFill fill) const;

  const crypto::StaticPublicKey& public_key() const noexcept { return public_key_; }

 private:
  crypto::StaticPrivateKey static_key_;
  crypto::StaticPublicKey public_key_;
  Key32 chaining_key_;
  Key32 inbound_hash_;
  Key32 outbound_hash_;
};

// The three blocks of a NewSession payload: DateTime, a clove with a DatabaseStore of our lease
// set (local delivery), and a Data clove carrying `payload` to `remote`.
Result<std::vector<std::uint8_t>, SessionError> build_new_session_payload(const DestinationId& local,
                                                                          const DestinationId& remote,
                                                                          std::span<const std::uint8_t> lease_set,
                                                                          std::span<const std::uint8_t> payload,
                                                                          Duration time_since_epoch,
                                                                          crypto::RandomFill fill);

// One Data clove for `remote` carrying `payload` (length-prefixed), the only block of the
// payloads of NewSessionReply and first ExistingSession messages.
Result<std::vector<std::uint8_t>, SessionError> build_data_clove_payload(const DestinationId& remote,
                                                                         std::span<const std::uint8_t> payload,
                                                                         Duration time_since_epoch,
                                                                         crypto::RandomFill fill);

}  // namespace korvalen_core::destination::session
