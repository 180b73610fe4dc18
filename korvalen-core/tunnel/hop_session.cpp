/*
 * Works the hop's end of a tunnel build as two state machines, each held in a variant. The short
 * path runs decrypt_record, derive_keys, encrypt_build_records and finalize; the long path runs
 * decrypt_record, encrypt_record, encrypt_other_records and finalize. Both open the record through
 * open_record, whose returned hash travels in the states until it becomes the associated data of
 * the hop's reply. Secrets a later step does not need are dropped as the state changes.
 */
#include "korvalen-core/tunnel/hop_session.hpp"

#include <algorithm>
#include <optional>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_core::tunnel {

namespace {

constexpr std::string_view kNoiseTarget = "korvalen::tunnel::noise";
constexpr std::size_t kTagLen = crypto::chachapoly::kTagSize;

Error poisoned(std::string_view state) {
  KLOG_WARN(kNoiseTarget, "state is poisoned", KV("state", state));
  return Error(Error::InvalidState{});
}

// Decrypts ciphertext || tag in place under `key` at nonce 0 with `state_hash` as associated
// data; the new hash covers the buffer as it arrived.
ErrorOr<std::array<std::uint8_t, 32>> open_record(const NoiseResponderState& noise, std::vector<std::uint8_t>& buffer) {
  // Hashed before the decryption, which overwrites the buffer; afterwards the bytes the sender
  // sealed are gone and the hash would not match the creator's.
  const auto next_hash = crypto::sha256({noise.state_hash, buffer});
  crypto::chachapoly::ChaChaPoly cipher(noise.aead_key.span());
  if (auto opened = cipher.decrypt_with_ad(noise.state_hash, buffer); !opened.ok()) return err(std::move(opened).error());
  return next_hash;
}

}  // namespace

template <class Expected>
std::optional<Expected> ShortInboundSession::take() {
  // Poisoned goes in before the type is checked, so a call out of order also discards a good
  // state: derive_keys on an Initialized session loses the record's keys for good.
  State taken = std::exchange(state_, State{Poisoned{}});
  if (auto* expected = std::get_if<Expected>(&taken)) return std::move(*expected);
  (void)poisoned(name_of(taken));
  return std::nullopt;
}

std::string_view ShortInboundSession::name_of(const State& state) noexcept {
  // Indexed by the variant's index(), so the names must stay in the order of the alternatives in
  // State.
  static constexpr std::string_view kNames[] = {
      "ShortInboundSessionState::Initialized", "ShortInboundSessionState::RecordDecrypted",
      "ShortInboundSessionState::TunnelKeysDerived", "ShortInboundSessionState::BuildRecordsEncrypted",
      "ShortInboundSessionState::Poisoned"};
  return kNames[state.index()];
}

std::string_view ShortInboundSession::state_name() const noexcept { return name_of(state_); }

ErrorOr<std::vector<std::uint8_t>> ShortInboundSession::decrypt_record(std::vector<std::uint8_t> ciphertext) {
  auto state = take<Initialized>();
  if (!state) return err(Error(Error::InvalidState{}));
  auto next_hash = open_record(state->noise, ciphertext);
  if (!next_hash.ok()) return err(std::move(next_hash).error());
  state->noise.state_hash = next_hash.value();
  state_ = RecordDecrypted{std::move(state->noise)};
  return ciphertext;
}

// The chaining key is used up here, and the record's cipher key is dropped with the old state. The
// handshake hash is carried on because the reply is sealed under it.
Result<void, Error> ShortInboundSession::derive_keys(i2np::HopRole role) {
  auto state = take<RecordDecrypted>();
  if (!state) return err(Error(Error::InvalidState{}));
  auto keys = noise::derive_short_record_keys(state->noise.chaining_key, role);
  state_ = TunnelKeysDerived{state->noise.state_hash, std::move(keys)};
  return {};
}

Result<void, Error> ShortInboundSession::encrypt_build_records(std::span<std::uint8_t> payload, std::size_t own_index) {
  auto state = take<TunnelKeysDerived>();
  if (!state) return err(Error(Error::InvalidState{}));
  if (payload.empty()) error::invariant_failed("payload to hold a count byte");
  const auto records = payload.subspan(1);
  // Rounds up, so a short tail counts as a slot: 900 bytes give (900 + 217) / 218 = 5 slots, the
  // last of 28 bytes. Such a tail is still masked but cannot be the own slot, as index 4 would
  // need 5 * 218 = 1090 bytes.
  const std::size_t slots = (records.size() + kShortSlotLen - 1) / kShortSlotLen;
  if (own_index >= slots || records.size() < (own_index + 1) * kShortSlotLen) {
    error::invariant_failed("own slot to be whole");
  }
  const auto& reply_key = *state->keys.reply_key;
  // One reply key serves all the slots, so the slot index is the nonce that keeps their keystreams
  // apart. The creator needs the same index to undo each slot, so the records must already be in
  // their final positions.
  for (std::size_t j = 0; j < slots; ++j) {
    const auto slot = records.subspan(j * kShortSlotLen, std::min(kShortSlotLen, records.size() - j * kShortSlotLen));
    if (j == own_index) {
      auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(reply_key.span(), j);
      // Encrypts the first 202 of the 218 bytes in place and leaves the last 16 for the tag, so
      // the reply has to be written into the slot before this call.
      auto tag = cipher.encrypt_with_ad_detached(state->state_hash, slot.first(kShortSlotLen - kTagLen));
      // A failure here leaves the slots before the own one already masked and the session
      // Poisoned, so the payload cannot be retried.
      if (!tag.ok()) return err(std::move(tag).error());
      std::copy(tag.value().begin(), tag.value().end(), slot.begin() + (kShortSlotLen - kTagLen));
    } else {
      crypto::chachapoly::ChaCha::with_nonce(reply_key.span(), j).encrypt(slot);
    }
  }
  state_ = BuildRecordsEncrypted{std::move(state->keys)};
  return {};
}

ErrorOr<TunnelKeys> ShortInboundSession::finalize() && {
  auto state = take<BuildRecordsEncrypted>();
  if (!state) return err(Error(Error::InvalidState{}));
  return std::move(state->keys);
}

template <class Expected>
std::optional<Expected> LongInboundSession::take() {
  State taken = std::exchange(state_, State{Poisoned{}});
  if (auto* expected = std::get_if<Expected>(&taken)) return std::move(*expected);
  (void)poisoned(name_of(taken));
  return std::nullopt;
}

std::string_view LongInboundSession::name_of(const State& state) noexcept {
  static constexpr std::string_view kNames[] = {
      "LongInboundSessionState::Initialized", "LongInboundSessionState::RecordDecrypted",
      "LongInboundSessionState::BuildRecordsEncrypted", "LongInboundSessionState::Poisoned"};
  return kNames[state.index()];
}

std::string_view LongInboundSession::state_name() const noexcept { return name_of(state_); }

ErrorOr<std::vector<std::uint8_t>> LongInboundSession::decrypt_record(std::vector<std::uint8_t> ciphertext) {
  auto state = take<Initialized>();
  if (!state) return err(Error(Error::InvalidState{}));
  auto next_hash = open_record(state->noise, ciphertext);
  if (!next_hash.ok()) return err(std::move(next_hash).error());
  // Checked on the cleartext, after the tag is gone. The bound is 136 + 16 = 152 bytes, which also
  // covers the key at 104 to 135, so both reads below stay inside the buffer.
  if (ciphertext.size() < kLongReplyIvOffset + 16) return err(Error(Error::InvalidData{}));
  RecordDecrypted next{std::move(state->noise.chaining_key), next_hash.value(), {}};
  next.layer.key = crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(ciphertext.data() + kLongReplyKeyOffset, 32));
  std::copy_n(ciphertext.begin() + kLongReplyIvOffset, 16, next.layer.iv.begin());
  state_ = std::move(next);
  return ciphertext;
}

// The reply is sealed under the chaining key itself, with the hash of the request record as
// associated data. It covers the first 512 of the 528 bytes, and the tag fills the last 16.
Result<void, Error> LongInboundSession::encrypt_record(std::span<std::uint8_t> own_slot) {
  auto state = take<RecordDecrypted>();
  if (!state) return err(Error(Error::InvalidState{}));
  if (own_slot.size() < kLongSlotLen) error::invariant_failed("own slot to be whole");
  crypto::chachapoly::ChaChaPoly cipher(state->chaining_key.span());
  auto tag = cipher.encrypt_with_ad_detached(state->state_hash, own_slot.first(kLongSlotLen - kTagLen));
  if (!tag.ok()) return err(std::move(tag).error());
  std::copy(tag.value().begin(), tag.value().end(), own_slot.begin() + (kLongSlotLen - kTagLen));
  state_ = BuildRecordsEncrypted{std::move(state->layer)};
  return {};
}

// Reads the state in place instead of taking it, so success leaves BuildRecordsEncrypted for
// finalize. A second call would add a second layer to the same records.
Result<void, Error> LongInboundSession::encrypt_other_records(std::span<std::uint8_t> payload, std::size_t own_index) {
  auto* state = std::get_if<BuildRecordsEncrypted>(&state_);
  if (state == nullptr) {
    // Read before the state is overwritten; the name points into a static table, so it outlives
    // the old state.
    auto name = name_of(state_);
    state_ = Poisoned{};
    return err(poisoned(name));
  }
  if (payload.empty()) error::invariant_failed("payload to hold a count byte");
  const auto records = payload.subspan(1);
  // Rounds down, unlike the short path: 1100 bytes give 2 slots and the last 44 bytes stay as they
  // are.
  const std::size_t slots = records.size() / kLongSlotLen;
  for (std::size_t j = 0; j < slots; ++j) {
    if (j == own_index) continue;
    // A new encryptor for each slot restarts the CBC chain from the request's IV, so a record can
    // be decrypted without its neighbours. At 528 bytes a slot is 33 whole AES blocks and needs no
    // padding.
    auto aes = crypto::aes::cbc::Aes::new_encryptor(state->layer.key.span(), state->layer.iv);
    aes.encrypt_in_place(records.subspan(j * kLongSlotLen, kLongSlotLen));
  }
  return {};
}

// The keys come from the caller, who has the cleartext from decrypt_record; the state only proves
// that the own reply was sealed, and its reply layer is dropped here.
ErrorOr<TunnelKeys> LongInboundSession::finalize(crypto::SecretBytes<32> layer_key, crypto::SecretBytes<32> iv_key) && {
  auto state = take<BuildRecordsEncrypted>();
  if (!state) return err(Error(Error::InvalidState{}));
  TunnelKeys keys;
  keys.iv_key = iv_key;
  keys.layer_key = layer_key;
  return keys;
}

}  // namespace korvalen_core::tunnel
