// Verification with keys and signatures from outside: the first byte picks the key kind, then
// come the key bytes, the signature and the message. Never crashes; every outcome is a value.
#include <cstdint>
#include <algorithm>
#include <span>

#include "korvalen-core/crypto/signing_public_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvalen_core::crypto::SigningPublicKey;
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const std::uint8_t kind = input[0] % 3;
  input = input.subspan(1);
  const std::size_t key_len = kind == 0 ? 32 : kind == 1 ? 64 : 128;
  if (input.size() < key_len) return 0;
  const auto key_bytes = input.first(key_len);
  input = input.subspan(key_len);
  const auto key = kind == 0   ? SigningPublicKey::from_bytes(key_bytes)
                   : kind == 1 ? SigningPublicKey::p256(key_bytes)
                               : SigningPublicKey::dsa_sha1(key_bytes);
  if (!key) return 0;
  const std::size_t sig_len = std::min(input.size(), key->signature_len());
  (void)key->verify(input.subspan(sig_len), input.first(sig_len));
  return 0;
}
