// Prints our outputs for fixed inputs as JSON lines, for crypto_check.py to recompute with an
// independent implementation.

#include <cstdio>
#include <string>
#include <vector>

#include "korvalen-core/crypto/aes/tunnel_layer.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/elligator2.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/tests/hex_bytes.hpp"

using namespace korvalen_core::crypto;
using korvalen_core::crypto::testing::to_hex;

namespace {

// Deterministic input bytes: SHA-256 in counter mode over a label.
std::vector<std::uint8_t> stream(const std::string& label, std::size_t len) {
  std::vector<std::uint8_t> out;
  // Blocks of 32 bytes are added until the length is reached. For 1008 bytes, blocks 0 to 31 give
  // 1024 bytes and the resize drops the last 16; a length of 0 hashes nothing and returns an empty
  // vector.
  for (std::uint32_t block = 0; out.size() < len; ++block) {
    std::string seed = label + "/" + std::to_string(block);
    const auto digest = sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(len);
  return out;
}

// One whole digest: the SHA-256 of the label followed by /0.
std::array<std::uint8_t, 32> key32(const std::string& label) {
  std::array<std::uint8_t, 32> out;
  const auto bytes = stream(label, 32);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 16> iv16(const std::string& label) {
  std::array<std::uint8_t, 16> out;
  const auto bytes = stream(label, 16);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The JSON quotes are added here, so the format strings use a bare %s and a missing value can be
// printed as an unquoted null.
std::string hex(std::span<const std::uint8_t> bytes) { return "\"" + to_hex(bytes) + "\""; }

}  // namespace

int main() {
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    const auto ck = key32("noise-ck" + n), h = key32("noise-h" + n);
    const StaticPrivateKey secret(key32("noise-s" + n));
    const auto peer = EphemeralPrivateKey(key32("noise-e" + n)).public_key();
    NoiseState state(ck, h);
    // Lengths 0, 20, 40 and 60, so the first round mixes an empty input into the hash.
    const auto data = stream("noise-d" + n, static_cast<std::size_t>(i * 20));
    // The checker must mix the peer key first and the data second, because each step hashes the
    // result of the one before.
    state.mix_hash(peer).mix_hash(data);
    auto k = state.mix_key(secret, peer);
    if (!k) return 1;
    std::printf("{\"kind\":\"noise\",\"ck\":%s,\"h\":%s,\"s\":%s,\"peer\":%s,\"data\":%s,\"out_ck\":%s,\"out_h\":%s,\"k\":%s}\n",
                hex(ck).c_str(), hex(h).c_str(), hex(secret.bytes()).c_str(), hex(peer.bytes()).c_str(),
                hex(data).c_str(), hex(state.ck().span()).c_str(), hex(state.h()).c_str(), hex(k->span()).c_str());
  }
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const auto iv_key = key32("tl-ivk" + n), layer_key = key32("tl-lk" + n);
    const auto iv = iv16("tl-iv" + n);
    // Sizes are 1008, 16 and 32 bytes, all whole AES blocks; round 0 takes 1008 because 16 times 0
    // would leave nothing to encrypt.
    const auto data = stream("tl-d" + n, i == 0 ? 1008 : 16 * static_cast<std::size_t>(i));
    auto [out, new_iv] = aes::encrypt_tunnel_layer(iv_key, layer_key, iv, data);
    std::printf("{\"kind\":\"tunnel\",\"iv_key\":%s,\"layer_key\":%s,\"iv\":%s,\"data\":%s,\"out\":%s,\"out_iv\":%s}\n",
                hex(iv_key).c_str(), hex(layer_key).c_str(), hex(iv).c_str(), hex(data).c_str(), hex(out).c_str(),
                hex(new_iv).c_str());
  }
  // The third counter has eight different bytes, so a wrong byte order shows in the output; the
  // last is 2^64 - 2, one below the largest 64-bit value.
  const std::uint64_t counters[] = {0, 1, 0x0102030405060708ULL, 0xfffffffffffffffeULL};
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    const auto key = key32("cp-k" + n);
    const auto ad = stream("cp-ad" + n, static_cast<std::size_t>(i * 13));
    auto buffer = stream("cp-p" + n, static_cast<std::size_t>(i * 333));
    // Encryption works in place, so the plaintext is copied first; afterwards buffer is what gets
    // printed as sealed.
    const auto plain = buffer;
    auto cipher = chachapoly::ChaChaPoly::with_nonce(key, counters[i]);
    if (!cipher.encrypt_with_ad(ad, buffer)) return 1;
    std::printf("{\"kind\":\"chachapoly\",\"key\":%s,\"counter\":%llu,\"ad\":%s,\"plain\":%s,\"sealed\":%s}\n",
                hex(key).c_str(), static_cast<unsigned long long>(counters[i]), hex(ad).c_str(), hex(plain).c_str(),
                hex(buffer).c_str());
  }
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    // Over six rounds the salt is empty for 0 and 3 and the key material for 0, 2 and 4, which
    // covers all four pairings of empty and 32-byte inputs.
    const auto salt = stream("hk-s" + n, i % 3 == 0 ? 0 : 32);
    const auto ikm = stream("hk-i" + n, i % 2 == 0 ? 0 : 32);
    const auto info = stream("hk-n" + n, static_cast<std::size_t>(i * 3));
    const auto [t1, t2] = hkdf::derive_pair(salt, ikm, info);
    std::printf("{\"kind\":\"hkdf\",\"salt\":%s,\"ikm\":%s,\"info\":%s,\"t1\":%s,\"t2\":%s}\n", hex(salt).c_str(),
                hex(ikm).c_str(), hex(info).c_str(), hex(t1.span()).c_str(), hex(t2.span()).c_str());
  }
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    auto bytes = key32("el-x" + n);
    bytes[0] = static_cast<std::uint8_t>((bytes[0] & 0xf8) | (i & 7));  // every torsion choice
    const EphemeralPrivateKey secret(bytes);
    const auto public_key = elligator2::randomized_public_key(secret);
    // The product wraps at 256: round 5 gives 265, stored as 9.
    const std::uint8_t tweak = static_cast<std::uint8_t>(i * 53);
    const auto rep = elligator2::encode(public_key, tweak);
    // A key for which encode gives no result is still printed, with rep as null, so the checker
    // sees the refusals as well.
    std::printf("{\"kind\":\"elligator2\",\"x\":%s,\"u\":%s,\"tweak\":%u,\"rep\":%s}\n", hex(secret.bytes()).c_str(),
                hex(public_key.bytes()).c_str(), tweak, rep ? hex(*rep).c_str() : "null");
  }
  return 0;
}
