#pragma once
// The hop's side of a build record addressed to this router: the responder of the record's
// Noise_N message. A short session decrypts its record, derives the hop's keys, seals the reply
// in its own slot and masks every other slot; a long session decrypts its record, seals the
// reply in its own slot and takes its keys from the record's cleartext. Each step takes the
// state out and leaves Poisoned until it succeeds; a step in the wrong state logs "state is
// poisoned" and the session stays Poisoned.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/error/error.hpp"
#include "korvalen-core/i2np/hop_role.hpp"
#include "korvalen-core/tunnel/tunnel_keys.hpp"

namespace korvalen_core::tunnel {

inline constexpr std::size_t kShortSlotLen = 218;
inline constexpr std::size_t kLongSlotLen = 528;
// Where a long request's cleartext keeps the reply key and IV that layer the other records.
inline constexpr std::size_t kLongReplyKeyOffset = 104;
inline constexpr std::size_t kLongReplyIvOffset = 136;

// The responder step's result: chaining key, cipher key and handshake hash after e.
struct NoiseResponderState {
  crypto::SecretBytes<32> chaining_key;
  crypto::SecretBytes<32> aead_key;
  std::array<std::uint8_t, 32> state_hash{};
};

class ShortInboundSession {
 public:
  explicit ShortInboundSession(NoiseResponderState initial) : state_(Initialized{std::move(initial)}) {}

  // The 170 bytes of ciphertext and tag; the 154-byte cleartext on success.
  ErrorOr<std::vector<std::uint8_t>> decrypt_record(std::vector<std::uint8_t> ciphertext);
  Result<void, Error> derive_keys(i2np::HopRole role);
  // `payload` is the whole message payload: the count byte, then slots of 218 bytes.
  Result<void, Error> encrypt_build_records(std::span<std::uint8_t> payload, std::size_t own_index);
  ErrorOr<TunnelKeys> finalize() &&;

  std::string_view state_name() const noexcept;

 private:
  struct Initialized {
    NoiseResponderState noise;
  };
  struct RecordDecrypted {
    NoiseResponderState noise;
  };
  struct TunnelKeysDerived {
    std::array<std::uint8_t, 32> state_hash{};
    TunnelKeys keys;
  };
  struct BuildRecordsEncrypted {
    TunnelKeys keys;
  };
  struct Poisoned {};
  using State = std::variant<Initialized, RecordDecrypted, TunnelKeysDerived, BuildRecordsEncrypted, Poisoned>;

  static std::string_view name_of(const State& state) noexcept;
  // Takes the state out; logs and returns nullptr-equivalent when it is not `Expected`.
  template <class Expected>
  std::optional<Expected> take();

  State state_;
};

class LongInboundSession {
 public:
  explicit LongInboundSession(NoiseResponderState initial) : state_(Initialized{std::move(initial)}) {}

  // The 480 bytes of ciphertext and tag; the 464-byte cleartext on success. The cleartext's
  // reply key and IV are kept to layer the message's other records.
  ErrorOr<std::vector<std::uint8_t>> decrypt_record(std::vector<std::uint8_t> ciphertext);
  // Seals the reply in the hop's own 528-byte slot.
  Result<void, Error> encrypt_record(std::span<std::uint8_t> own_slot);
  // Layers every record other than the own one with AES-256-CBC under the request's reply key
  // and IV, as a creator following the public build protocol expects. `payload` is the count
  // byte followed by 528-byte slots. Allowed once the own record is sealed.
  Result<void, Error> encrypt_other_records(std::span<std::uint8_t> payload, std::size_t own_index);
  ErrorOr<TunnelKeys> finalize(crypto::SecretBytes<32> layer_key, crypto::SecretBytes<32> iv_key) &&;

  std::string_view state_name() const noexcept;

 private:
  struct ReplyLayer {
    crypto::SecretBytes<32> key;
    std::array<std::uint8_t, 16> iv{};
  };
  struct Initialized {
    NoiseResponderState noise;
  };
  struct RecordDecrypted {
    crypto::SecretBytes<32> chaining_key;
    std::array<std::uint8_t, 32> state_hash{};
    ReplyLayer layer;
  };
  struct BuildRecordsEncrypted {
    ReplyLayer layer;
  };
  struct Poisoned {};
  using State = std::variant<Initialized, RecordDecrypted, BuildRecordsEncrypted, Poisoned>;

  static std::string_view name_of(const State& state) noexcept;
  template <class Expected>
  std::optional<Expected> take();

  State state_;
};

}  // namespace korvalen_core::tunnel
