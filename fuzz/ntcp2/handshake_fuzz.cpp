// Handshake messages from the network. The first input byte picks the mode:
// - even: raw bytes as SessionRequest (as the responder reads it), as SessionCreated (as the
//   initiator reads it), as SessionConfirmed after a genuine first exchange, and as both
//   options blocks. Sealed messages keep this mode on the refusal paths.
// - odd: the harness plays the initiator and holds the keys: the fuzzer's bytes are the
//   plaintexts, which it seals properly, so the responder's code after each decryption is
//   reached: the SessionRequest options (any length, version, network, timestamp), the
//   padding, and the blocks of SessionConfirmed's second part (router info and what follows).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvalen-core/crypto/aes/cbc.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ntcp2/initiator.hpp"
#include "korvalen-core/transport/ntcp2/responder.hpp"

using namespace korvalen_core;
using namespace korvalen_core::transport::ntcp2;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Keys {
  crypto::StaticPrivateKey alice = crypto::StaticPrivateKey::random();
  crypto::StaticPrivateKey bob = crypto::StaticPrivateKey::random();
  crypto::EphemeralPrivateKey e = crypto::EphemeralPrivateKey::random();
  std::array<std::uint8_t, 32> hash{};
  std::array<std::uint8_t, 16> iv{};
  StartingValues start = StartingValues::compute();
};

Bytes seal(std::span<const std::uint8_t, 32> key, std::uint64_t nonce, std::span<const std::uint8_t> ad, Bytes plain) {
  auto cipher = crypto::chachapoly::ChaChaPoly::with_nonce(key, nonce);
  (void)cipher.encrypt_with_ad(ad, plain);
  return plain;
}

// Takes `n` bytes from the front of the input, zero-filled past its end.
Bytes take(std::span<const std::uint8_t>& input, std::size_t n) {
  Bytes out(n, 0);
  const std::size_t have = std::min(n, input.size());
  std::copy_n(input.begin(), have, out.begin());
  input = input.subspan(have);
  return out;
}

void raw_mode(const Keys& keys, std::span<const std::uint8_t> input) {
  (void)RequestOptions::parse(input);
  (void)CreatedOptions::parse(input);
  if (input.size() < 64) return;
  const auto first = std::span<const std::uint8_t, 64>(input.data(), 64);
  const auto h_resp = StartingValues::responder_hash(keys.start, keys.bob.public_key());
  (void)Responder::create(crypto::NoiseState(keys.start.ck0, h_resp), keys.hash, keys.bob, keys.iv, first, 2);

  std::vector<std::uint8_t> router_info(100, 1);
  auto created = Initiator::create(crypto::NoiseState(keys.start.ck0, keys.start.h_base), router_info, keys.alice,
                                   keys.bob.public_key(), keys.hash, keys.iv, 2, HandshakeEntropy::fresh(0));
  if (!created) return;
  (void)created->first.register_session_created(first);

  // A real SessionRequest, then the fuzzer's bytes as SessionConfirmed.
  auto request = Initiator::create(crypto::NoiseState(keys.start.ck0, keys.start.h_base), router_info, keys.alice,
                                   keys.bob.public_key(), keys.hash, keys.iv, 2, HandshakeEntropy::fresh(0));
  auto responder = Responder::create(crypto::NoiseState(keys.start.ck0, h_resp), keys.hash, keys.bob, keys.iv,
                                     std::span<const std::uint8_t, 64>(request->second.data(), 64), 2);
  if (!responder) return;
  if (!responder->first.create_session({}, HandshakeEntropy::fresh(0))) return;
  (void)responder->first.finalize(input);
}

void sealed_mode(const Keys& keys, std::span<const std::uint8_t> input) {
  const auto rs = keys.bob.public_key();
  crypto::NoiseState alice(keys.start.ck0, keys.start.h_base);
  const auto e_public = keys.e.public_key();
  alice.mix_hash(rs).mix_hash(e_public);
  auto k1 = alice.mix_key(keys.e, rs);
  if (!k1) return;
  Bytes msg1(e_public.bytes().begin(), e_public.bytes().end());
  crypto::aes::cbc::Aes::new_encryptor(keys.hash, keys.iv).encrypt_in_place(msg1);
  const auto sealed1 = seal(k1->span(), 0, alice.h(), take(input, 16));
  msg1.insert(msg1.end(), sealed1.begin(), sealed1.end());
  alice.mix_hash(sealed1);

  const auto h_resp = StartingValues::responder_hash(keys.start, rs);
  auto responded = Responder::create(crypto::NoiseState(keys.start.ck0, h_resp), keys.hash, keys.bob, keys.iv,
                                     std::span<const std::uint8_t, 64>(msg1.data(), 64), 2);
  if (!responded) return;
  // The padding the options announced (at most what the fuzzer gave, to keep runs short).
  const Bytes padding = take(input, std::min<std::size_t>(responded->second, input.size()));
  if (padding.size() != responded->second) return;
  if (!padding.empty()) alice.mix_hash(padding);
  auto created = responded->first.create_session(padding, HandshakeEntropy::fresh(0));
  if (!created) return;
  const Bytes& msg2 = created->message;

  std::array<std::uint8_t, 32> y_bytes;
  std::copy_n(msg2.begin(), 32, y_bytes.begin());
  crypto::aes::cbc::Aes::new_decryptor(keys.hash, std::span<const std::uint8_t, 16>(msg1.data() + 16, 16))
      .decrypt_in_place(y_bytes);
  const crypto::StaticPublicKey y(y_bytes);
  alice.mix_hash(y);
  auto k2 = alice.mix_key(keys.e, y);
  if (!k2) return;
  alice.mix_hash(std::span(msg2).subspan(32, 32)).mix_hash(std::span(msg2).subspan(64));

  const auto s = keys.alice.public_key();
  const auto part1 = seal(k2->span(), 1, alice.h(), Bytes(s.bytes().begin(), s.bytes().end()));
  alice.mix_hash(part1);
  auto k3 = alice.mix_key(keys.alice, y);
  if (!k3) return;
  // Second part: the announced length less the tag, from the fuzzer's remaining bytes.
  const std::size_t part2_len = created->confirmed_len - kConfirmedPart1Len;
  if (part2_len < crypto::chachapoly::kTagSize) {
    Bytes short_msg3 = part1;
    (void)responded->first.finalize(short_msg3);
    return;
  }
  const auto part2 = seal(k3->span(), 0, alice.h(), take(input, part2_len - crypto::chachapoly::kTagSize));
  Bytes msg3 = part1;
  msg3.insert(msg3.end(), part2.begin(), part2.end());
  (void)responded->first.finalize(msg3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys keys;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    raw_mode(keys, input);
  } else {
    sealed_mode(keys, input);
  }
  return 0;
}
