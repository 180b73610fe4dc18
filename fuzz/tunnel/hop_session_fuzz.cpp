// The hop's build-record session chain: arbitrary records as they arrive, and arbitrary
// cleartexts sealed to the hop so that every step runs on records of any count and position.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/tunnel/noise_context.hpp"

using namespace korvalen_core;

namespace {

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

// ciphertext || tag of `cleartext` for `hop` under a fixed ephemeral key.
std::vector<std::uint8_t> seal(const tunnel::NoiseContext& hop, const crypto::StaticPublicKey& epub,
                               std::vector<std::uint8_t> cleartext) {
  // Must be built from the same byte as epub in the entry point: the hop combines its own key with
  // epub, and a different private key here would give another shared secret, so decryption would
  // fail.
  crypto::EphemeralPrivateKey e(filled(9));
  // The hash covers the hop's state and public key first, then the ephemeral key. It goes in as
  // associated data, so the hop has to reach the same value in the same order for the tag to
  // verify.
  auto h = crypto::sha256({hop.outbound_state(), hop.public_key().bytes()});
  h = crypto::sha256({h, epub.bytes()});
  auto dh = e.diffie_hellman(hop.public_key());
  if (!dh.ok()) return {};
  crypto::SecretBytes<32> ck, k;
  crypto::hkdf::derive_pair(hop.chaining_key(), dh.value().span(), {}, ck.span(), k.span());
  crypto::chachapoly::ChaChaPoly cipher(k.span());
  (void)cipher.encrypt_with_ad(h, cleartext);
  return cleartext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto hop = tunnel::NoiseContext::create(crypto::StaticPrivateKey(filled(3)), filled(4));
  static const auto epub = crypto::EphemeralPrivateKey(filled(9)).public_key();
  if (size < 2) return 0;
  // The first two bytes pick the shape and the rest is input. For example 10 and 0x85 give 1 + 10
  // % 8 = 3 records, position 133 % 3 = 1, and the endpoint role because the top bit is set.
  const std::size_t records = 1 + data[0] % 8;
  const std::size_t own = data[1] % records;
  const i2np::HopRole role = data[1] & 0x80 ? i2np::HopRole::OutboundEndpoint : i2np::HopRole::Participant;
  const std::vector<std::uint8_t> input(data + 2, data + size);

  {
    auto session = hop.create_short_inbound_session(epub.bytes());
    if (session.ok()) (void)session.value().decrypt_record(input);
  }
  {
    // Cut or zero-padded to 154 bytes, so inputs of any length give a cleartext of one size.
    std::vector<std::uint8_t> clear(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 154));
    clear.resize(154);
    auto session = hop.create_short_inbound_session(epub.bytes());
    // The checks short-circuit: keys are derived only once the record has decrypted, and the build
    // records are touched only once the keys exist.
    if (session.ok() && session.value().decrypt_record(seal(hop, epub, clear)).ok() &&
        session.value().derive_keys(role).ok()) {
      std::vector<std::uint8_t> payload(1 + records * tunnel::kShortSlotLen);
      std::copy_n(input.begin(), std::min(input.size(), payload.size()), payload.begin());
      (void)session.value().encrypt_build_records(payload, own);
      (void)std::move(session.value()).finalize();
    }
  }
  {
    std::vector<std::uint8_t> clear(input.begin(), input.begin() + std::min<std::size_t>(input.size(), 464));
    clear.resize(464);
    auto session = hop.create_long_inbound_session(epub.bytes());
    if (session.ok() && session.value().decrypt_record(seal(hop, epub, clear)).ok()) {
      std::vector<std::uint8_t> payload(1 + records * tunnel::kLongSlotLen);
      // Slots follow one leading byte. As own is below records, the slot always fits: position 1
      // of 3 starts one slot length after that byte and leaves a whole slot behind it.
      auto slot = std::span<std::uint8_t>(payload).subspan(1 + own * tunnel::kLongSlotLen, tunnel::kLongSlotLen);
      if (session.value().encrypt_record(slot).ok()) (void)session.value().encrypt_other_records(payload, own);
      (void)std::move(session.value()).finalize({}, {});
    }
  }
  return 0;
}
