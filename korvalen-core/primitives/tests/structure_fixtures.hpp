/*
 * Builds router structures byte by byte, so tests can feed parsers input made without the
 * production builder. Addresses and options are flattened into one unsigned body, which is then
 * signed with a key the test supplies, usually alongside an identity made from the same keys. The
 * fake clock stands in for a runtime where code needs the time.
 */
#pragma once
// Test helpers for the router structures: keys, raw router-info bytes signed with a given key,
// and a fake runtime clock.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/router_identity.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::primitives::testing {

inline Mapping mapping(std::initializer_list<std::pair<std::string, std::string>> entries) {
  Mapping m;
  for (const auto& [k, v] : entries) m.insert(Str::from(k), Str::from(v));
  return m;
}

// A five-letter style puts 1 + 8 + 1 + 5 = 15 bytes ahead of the options. The style must fit in
// 255 bytes, as its length is cast to one byte, and the options must serialize successfully.
inline std::vector<std::uint8_t> raw_address(std::string_view style, const Mapping& options, std::uint8_t cost = 5) {
  std::vector<std::uint8_t> out;
  out.push_back(cost);
  wire::put_be64(out, 0);
  out.push_back(static_cast<std::uint8_t>(style.size()));
  out.insert(out.end(), style.begin(), style.end());
  const auto serialized = options.serialize();
  out.insert(out.end(), serialized->begin(), serialized->end());
  return out;
}

struct RawRouterInfo {
  std::vector<std::uint8_t> identity;
  // In milliseconds this is 750 ms before the default time of FakeClock.
  std::uint64_t published = 1'700'000'000'000;
  std::vector<std::vector<std::uint8_t>> addresses;
  Mapping options;

  std::vector<std::uint8_t> unsigned_bytes() const {
    std::vector<std::uint8_t> out = identity;
    wire::put_be64(out, published);
    // The count is a single byte, so at most 255 addresses can be represented.
    out.push_back(static_cast<std::uint8_t>(addresses.size()));
    for (const auto& a : addresses) out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
    const auto serialized = options.serialize();
    out.insert(out.end(), serialized->begin(), serialized->end());
    return out;
  }
  // The signature covers every byte before it. Change fields before calling this, since editing
  // the returned bytes breaks the match.
  std::vector<std::uint8_t> sign(const crypto::SigningPrivateKey& key) const {
    auto out = unsigned_bytes();
    const auto signature = key.sign(out);
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
  }
};

struct Keys {
  crypto::StaticPrivateKey static_key = crypto::StaticPrivateKey::random();
  crypto::SigningPrivateKey signing_key = crypto::SigningPrivateKey::random();
  // Must stay declared after both keys: members are initialized in declaration order and this one
  // reads them.
  RouterIdentity identity = RouterIdentity::from_keys(static_key, signing_key);
};

// A runtime with only the wall clock, fixed by the test.
struct FakeClock {
  // Shared by all tests in the process, so a changed value lasts until it is set again.
  static inline korvalen_base::task::Duration now = std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(750);
  static korvalen_base::task::Duration time_since_epoch() { return now; }
  static void fill_random(std::span<std::uint8_t> out) { fill_secure_random(out); }
};

}  // namespace korvalen_core::primitives::testing
