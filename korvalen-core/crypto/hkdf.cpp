/*
 * Derives one or two 32-byte keys from a salt and input key material. Each entry point ends in
 * expand(), which extracts a pseudorandom key and then makes one output block, or two when a
 * second destination is given. The free functions key a new MAC with the salt for each call, while
 * Hkdf passes in the one it keeps.
 */
#include "korvalen-core/crypto/hkdf.hpp"

namespace korvalen_core::crypto::hkdf {

namespace {

constexpr std::uint8_t kOne[1] = {0x01};
constexpr std::uint8_t kTwo[1] = {0x02};

// Expands from the PRK held in `extract` (which is left in an unspecified keyed state).
void expand(HmacSha256& extract, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
            std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32>* out2) noexcept {
  // The pseudorandom key lives only in this frame and is wiped when prk goes out of scope.
  Key prk;
  extract.mac({ikm}, prk.span());
  HmacSha256 expander(prk.span());
  expander.mac({info, kOne}, out1);
  // The second block hashes the first, so out1 must be filled by now. Because info is read again
  // here, out1 must not overlap info when two outputs are wanted.
  if (out2 != nullptr) expander.mac({out1, info, kTwo}, *out2);
}

}  // namespace

void derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
            std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out1) noexcept {
  HmacSha256 extract(salt);
  expand(extract, ikm, info, out1, nullptr);
}

void derive_pair(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t, 32> out1,
                 std::span<std::uint8_t, 32> out2) noexcept {
  HmacSha256 extract(salt);
  expand(extract, ikm, info, out1, &out2);
}

Key derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
           std::span<const std::uint8_t> info) noexcept {
  Key out;
  derive(salt, ikm, info, out.span());
  return out;
}

std::pair<Key, Key> derive_pair(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info) noexcept {
  std::pair<Key, Key> out;
  derive_pair(salt, ikm, info, out.first.span(), out.second.span());
  return out;
}

void Hkdf::derive(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                  std::span<std::uint8_t, 32> out1) noexcept {
  // mac() restarts from the salt-keyed state on every call, so earlier derivations leave no trace
  // in this one. It does write to extract_, so threads sharing an Hkdf need a lock.
  expand(extract_, ikm, info, out1, nullptr);
}

void Hkdf::derive_pair(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                       std::span<std::uint8_t, 32> out1, std::span<std::uint8_t, 32> out2) noexcept {
  expand(extract_, ikm, info, out1, &out2);
}

}  // namespace korvalen_core::crypto::hkdf
