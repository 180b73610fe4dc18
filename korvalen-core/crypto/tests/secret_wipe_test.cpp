// Every holder of key material overwrites it when it dies. Each object is built in a buffer of
// our own, destroyed in place, and the buffer is then searched for the key bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hkdf.hpp"
#include "korvalen-core/crypto/hmac.hpp"
#include "korvalen-core/crypto/noise.hpp"
#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/siphash.hpp"
#include "korvalen-core/crypto/x25519.hpp"

namespace korvalen_core::crypto {
namespace {

// The multiplier is odd, so the 32 bytes are all distinct, and none of them is 0x00 or the 0x5a
// filler. A match in a searched buffer is thus neither filler nor wiped memory. The first two
// bytes are 0xa5 and 0xa5 ^ 0x1d = 0xb8.
std::array<std::uint8_t, 32> key_pattern() {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 29));
  return key;
}

// Raw memory sized and aligned for a T. It never runs T's constructor or destructor itself, so the
// bytes stay readable after the object in it is destroyed.
template <class T>
struct Storage {
  alignas(T) unsigned char bytes[sizeof(T)];

  std::span<const unsigned char> view() const { return bytes; }
  bool contains(std::span<const std::uint8_t> needle) const {
    return std::search(std::begin(bytes), std::end(bytes), needle.begin(), needle.end()) != std::end(bytes);
  }
  // Stricter than a search for the key: with the buffer prefilled, it holds only if every byte of
  // the object, padding included, was overwritten with zero.
  bool all_zero() const {
    return std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; });
  }
};

// Builds a T in its own storage, checks `alive` while it lives, destroys it and returns the storage.
template <class T, class Make, class Alive>
Storage<T> destroyed(Make make, Alive alive) {
  Storage<T> storage;
  // A nonzero filler, so that all_zero cannot pass merely because the memory began as zeros.
  std::fill(std::begin(storage.bytes), std::end(storage.bytes), 0x5a);
  // make returns a T by value, so the object is constructed directly in the buffer, with no
  // temporary T in between.
  T* object = new (storage.bytes) T(make());
  // Must run before the destructor: seeing the key here proves that its later absence means
  // something.
  alive(storage, *object);
  object->~T();
  return storage;
}

TEST(SecretWipe, KeyBytesAreGoneAfterDestruction) {
  const auto key = key_pattern();
  const std::span<const std::uint8_t, 32> key_span(key);
  // Searching for 8 bytes instead of 32 also finds a partly overwritten copy.
  const std::span<const std::uint8_t> prefix = std::span<const std::uint8_t>(key).first(8);

  {
    const auto storage = destroyed<SecretBytes<32>>([&] { return SecretBytes<32>(key_span); },
                                                    [&](const auto& s, const auto&) { EXPECT_TRUE(s.contains(key)); });
    EXPECT_TRUE(storage.all_zero());
  }
  {
    const auto storage = destroyed<StaticPrivateKey>([&] { return StaticPrivateKey(key_span); },
                                                     [&](const auto& s, const auto&) { EXPECT_TRUE(s.contains(key)); });
    EXPECT_FALSE(storage.contains(prefix));
  }
  {
    const auto storage = destroyed<EphemeralPrivateKey>(
        [&] { return EphemeralPrivateKey(key_span); },
        [&](const auto& s, const auto&) { EXPECT_TRUE(s.contains(key)); });
    EXPECT_FALSE(storage.contains(prefix));
  }
  {
    const auto storage = destroyed<chachapoly::ChaChaPoly>(
        [&] { return chachapoly::ChaChaPoly(key_span); },
        [&](const auto& s, auto& cipher) {
          EXPECT_TRUE(s.contains(key));
          // Uses the cipher on the key bytes themselves, so a copy that this call left inside the
          // object would be found as well.
          EXPECT_TRUE(cipher.encrypt(key).ok());
        });
    EXPECT_FALSE(storage.contains(prefix));
  }
  {
    // Both arguments carry the same pattern, so the number of copies left tells how many fields
    // kept it.
    const auto storage = destroyed<NoiseState>([&] { return NoiseState(key_span, key_span); },
                                               [&](const auto& s, const auto&) { EXPECT_TRUE(s.contains(key)); });
    // The handshake hash is public; the chaining key must be gone, so one copy at most remains.
    const auto first = std::search(storage.view().begin(), storage.view().end(), key.begin(), key.end());
    // Has to stop the test on failure, since the next search starts at first + 1, which would lie
    // beyond the end.
    ASSERT_NE(first, storage.view().end());
    EXPECT_EQ(std::search(first + 1, storage.view().end(), key.begin(), key.end()), storage.view().end());
  }
  {
    const auto storage = destroyed<SigningPrivateKey>(
        [&] { return *SigningPrivateKey::from_bytes(key); },
        [&](const auto& s, const auto&) { EXPECT_TRUE(s.contains(key)); });
    EXPECT_FALSE(storage.contains(prefix));
  }
  {
    // SipHash takes a 16-byte key, so the live check looks for the first 16 bytes and the later
    // one for the first half of those.
    const std::span<const std::uint8_t, 16> sip_key(key.data(), 16);
    const auto storage = destroyed<SipHash>([&] { return SipHash(sip_key); }, [&](const auto& s, const auto&) {
      EXPECT_TRUE(s.contains(std::span<const std::uint8_t>(key).first(16)));
    });
    EXPECT_FALSE(storage.contains(prefix));
  }
  {
    // The keyed hash states are derived from the key; all of them are cleared.
    const auto storage = destroyed<HmacSha256>([&] { return HmacSha256(key); }, [](const auto&, auto& mac) {
      // 32 bytes are less than a 64-byte block and nothing finalizes them, so the object is
      // destroyed in the middle of a message.
      mac.update(std::span<const std::uint8_t>(key_pattern()));
    });
    EXPECT_TRUE(storage.all_zero());
  }
  {
    const auto storage = destroyed<hkdf::Hkdf>([&] { return hkdf::Hkdf(key); }, [](const auto&, const auto&) {});
    EXPECT_TRUE(storage.all_zero());
  }
}

TEST(SecretWipe, WipeClearsAnyBuffer) {
  auto key = key_pattern();
  wipe(std::span<std::uint8_t>(key).subspan(4, 20));
  // Offsets 4 to 23 must be zero and the bytes on both sides unchanged, which catches a wipe that
  // runs past its span.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool inside = i >= 4 && i < 24;
    EXPECT_EQ(key[i] == 0, inside || key_pattern()[i] == 0) << i;
  }
}

}  // namespace
}  // namespace korvalen_core::crypto
