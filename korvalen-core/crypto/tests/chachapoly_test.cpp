/*
 * Checks the ChaCha20-Poly1305 cipher and its bare keystream against published vectors, against
 * each other and through round trips. The low-level seal takes a full 12-byte nonce, while a
 * ChaChaPoly object derives the nonce from a 64-bit counter that moves on by one per operation,
 * failed opens included. A sender and a receiver therefore agree only while their counters match,
 * and many tests build fresh objects or set the counter to bring them back in step. Failed opens
 * must leave the buffer as it was, and an exhausted counter must refuse work without moving.
 */
#include "korvalen-core/crypto/chachapoly.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto::chachapoly {
namespace {

using testing::array_from_hex;
using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

// At 114 bytes the text fills one 64-byte keystream block and part of a second, so the vectors
// also cover the step between blocks.
const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// Ciphers built from this shared key differ only in their counter, which makes outputs comparable
// between objects.
std::array<std::uint8_t, 32> test_key() {
  return array_from_hex<32>("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
}

TEST(ChaChaPolyVectors, Rfc8439AeadSection282) {
  const auto key = array_from_hex<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The first four bytes are not all zero, a nonce that the counter of a ChaChaPoly cannot
  // express, so this vector goes through the low-level seal.
  const auto nonce = array_from_hex<12>("070000004041424344454647");
  const auto ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  auto data = bytes_of(kSunscreen);
  Tag tag;
  ASSERT_TRUE(detail::aead_seal(key, nonce, ad, data, tag));
  EXPECT_EQ(to_hex(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
            "cec64b6116");
  EXPECT_EQ(to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(ChaChaVectors, Rfc8439EncryptionSection242) {
  // Nonce 00000000 0000004a 00000000 is words 13..15 = 0, 0x4a000000, 0; the counter starts at 1.
  std::array<std::uint8_t, 32> key;
  // The key is the byte sequence 00 01 02 up to 1f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  auto data = bytes_of(kSunscreen);
  auto cipher = ChaCha::with_nonce(key, 0x4a000000ULL);
  // Two calls continue one keystream.
  cipher.encrypt(std::span<std::uint8_t>(data).first(7));
  // The first call used 7 bytes of its block, so this one must take the remaining 57 before it
  // starts the next block. Dropping them would change the output from byte 7 onwards.
  cipher.encrypt(std::span<std::uint8_t>(data).subspan(7));
  EXPECT_EQ(to_hex(data),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
            "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
            "8eedf2785e42874d");
}

// Encrypting zeros exposes the keystream itself. The AEAD spends block 0 on the Poly1305 key and
// encrypts from block 1, so equality shows that the bare cipher also starts at block 1. The sealed
// form is 216 bytes long, and its last 16 are the tag, which is left out of the comparison.
TEST(ChaChaVectors, KeystreamMatchesTheAeadEncryptionAtNonceZero) {
  std::vector<std::uint8_t> zeros(200, 0);
  auto sealed = ChaChaPoly(test_key()).encrypt(zeros);
  ASSERT_TRUE(sealed.ok());
  auto stream = zeros;
  ChaCha::with_nonce(test_key(), 0).encrypt(stream);
  EXPECT_EQ(to_hex(stream), to_hex(std::span<const std::uint8_t>(*sealed).first(200)));
}

// The three forms share one pair of objects, so they run at nonces 0, 1 and 2. Each seal is
// matched by one open in the same order; skipping or swapping one would leave the two sides on
// different nonces.
TEST(ChaChaPoly, RoundTripsEveryForm) {
  const auto ad = bytes_of("associated");
  const auto plaintext = bytes_of("a frame of the data phase");
  ChaChaPoly sender(test_key()), receiver(test_key());

  auto sealed = sender.encrypt(plaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), plaintext.size() + kTagSize);
  auto opened = receiver.decrypt(std::move(*sealed));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);

  auto buffer = plaintext;
  ASSERT_TRUE(sender.encrypt_with_ad(ad, buffer).ok());
  EXPECT_EQ(buffer.size(), plaintext.size() + kTagSize);
  ASSERT_TRUE(receiver.decrypt_with_ad(ad, buffer).ok());
  EXPECT_EQ(buffer, plaintext);

  auto detached = plaintext;
  auto tag = sender.encrypt_with_ad_detached(ad, detached);
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(detached.size(), plaintext.size());
  // The detached form keeps the buffer's length and hands back the tag separately. The receiver
  // reads the tag from the end of its input, so it is appended first.
  detached.insert(detached.end(), tag->begin(), tag->end());
  ASSERT_TRUE(receiver.decrypt_with_ad(ad, detached).ok());
  EXPECT_EQ(detached, plaintext);
  EXPECT_EQ(sender.counter(), 3u);
  EXPECT_EQ(receiver.counter(), 3u);
}

// A head sealed in place and the rest sealed from its own storage into the caller's give the
// bytes and tag of sealing both as one buffer, wherever the split falls within the keystream's
// 64-byte blocks.
TEST(ChaChaPoly, SealsAHeadInPlaceAndTheRestIntoOtherStorageAsOneMessage) {
  const auto ad = bytes_of("associated");
  std::vector<std::uint8_t> whole(300);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The values 0 and 300 leave one of the two parts empty, and 63, 64 and 65 fall just before, on
  // and just after a block boundary.
  for (const std::size_t split : {0, 1, 3, 63, 64, 65, 200, 300}) {
    SCOPED_TRACE(split);
    auto expected = whole;
    ChaChaPoly reference = ChaChaPoly::with_nonce(test_key(), 41);
    auto expected_tag = reference.encrypt_with_ad_detached(ad, expected);
    ASSERT_TRUE(expected_tag.ok());

    ChaChaPoly cipher = ChaChaPoly::with_nonce(test_key(), 41);
    std::vector<std::uint8_t> frame(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(split));
    // The filler makes a tail byte that the call failed to write show up as a difference from the
    // expected ciphertext.
    frame.resize(whole.size(), 0xee);
    const std::vector<std::uint8_t> rest(whole.begin() + static_cast<std::ptrdiff_t>(split), whole.end());
    auto tag = cipher.encrypt_with_ad_detached_into(ad, std::span(frame).first(split), rest,
                                                    std::span(frame).subspan(split));
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(to_hex(frame), to_hex(expected));
    EXPECT_EQ(to_hex(*tag), to_hex(*expected_tag));
    EXPECT_EQ(cipher.counter(), 42u);

    frame.insert(frame.end(), tag->begin(), tag->end());
    ChaChaPoly receiver = ChaChaPoly::with_nonce(test_key(), 41);
    ASSERT_TRUE(receiver.decrypt_with_ad(ad, frame).ok());
    EXPECT_EQ(frame, whole);
  }
  // An exhausted counter seals nothing.
  ChaChaPoly spent = ChaChaPoly::with_nonce(test_key(), std::numeric_limits<std::uint64_t>::max());
  // The head holds plaintext that would be encrypted in place, so finding it unchanged shows that
  // the refusal comes before any work on the buffer.
  std::array<std::uint8_t, 4> head{1, 2, 3, 4}, out{};
  const std::array<std::uint8_t, 4> rest{5, 6, 7, 8};
  EXPECT_FALSE(spent.encrypt_with_ad_detached_into({}, head, rest, out).ok());
  EXPECT_EQ(head, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(ChaChaPoly, OpensInPlaceOverCallerStorage) {
  const auto ad = bytes_of("associated");
  const auto plaintext = bytes_of("a frame of the data phase");
  ChaChaPoly sender(test_key()), receiver(test_key());
  auto sealed = plaintext;
  ASSERT_TRUE(sender.encrypt_with_ad(ad, sealed).ok());
  const auto tag_bytes = std::vector<std::uint8_t>(sealed.end() - kTagSize, sealed.end());

  auto tampered = sealed;
  // A single flipped ciphertext bit is enough for the tag check to fail.
  tampered[3] ^= 1;
  const auto before = tampered;
  EXPECT_FALSE(receiver.decrypt_with_ad_in_place(ad, tampered).ok());
  EXPECT_EQ(tampered, before);
  EXPECT_EQ(receiver.counter(), 1u);

  // The failed open moved the receiver to nonce 1, but the frame was sealed at nonce 0, so a new
  // object is needed to open it.
  ChaChaPoly fresh(test_key());
  ASSERT_TRUE(fresh.decrypt_with_ad_in_place(ad, sealed).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.end() - kTagSize), plaintext);
  // The in-place form cannot shorten the caller's storage: the tag stays behind the plaintext, and
  // the caller must leave out the last kTagSize bytes itself.
  EXPECT_EQ(std::vector<std::uint8_t>(sealed.end() - kTagSize, sealed.end()), tag_bytes);

  // One byte less than a tag cannot be a sealed message. The attempt still costs a nonce, taking
  // the counter from 1 to 2.
  std::array<std::uint8_t, kTagSize - 1> short_buffer{};
  EXPECT_FALSE(fresh.decrypt_with_ad_in_place({}, short_buffer).ok());
  EXPECT_EQ(fresh.counter(), 2u);
}

// More keys than a thread keeps contexts for, used in turn and in both directions: every
// operation uses its own key and nonce whatever ran on the thread before.
TEST(ChaChaPoly, InterleavedKeysAndDirectionsStayIndependent) {
  constexpr std::size_t kKeys = 7;
  std::vector<std::array<std::uint8_t, 32>> keys(kKeys);
  for (std::size_t k = 0; k < kKeys; ++k) keys[k].fill(static_cast<std::uint8_t>(k + 1));
  std::vector<ChaChaPoly> senders, receivers;
  for (const auto& key : keys) {
    senders.emplace_back(key);
    receivers.emplace_back(key);
  }
  // Each sender and receiver does one operation per round, so the round number is also the nonce
  // they are about to use.
  for (std::uint64_t round = 0; round < 5; ++round) {
    for (std::size_t k = 0; k < kKeys; ++k) {
      auto frame = bytes_of(std::string("frame of key ") + static_cast<char>('a' + k));
      const auto plaintext = frame;
      ASSERT_TRUE(senders[k].encrypt_with_ad({}, frame).ok());
      // What a cipher of its own produces at the same nonce.
      auto expected = plaintext;
      ASSERT_TRUE(ChaChaPoly::with_nonce(keys[k], round).encrypt_with_ad({}, expected).ok());
      EXPECT_EQ(frame, expected);
      // A failed open with another key in between leaves nothing behind.
      auto wrong = frame;
      // The wrong-key attempt runs on a temporary object, since a failed open on receivers[k]
      // would use up the nonce that the good open below needs.
      EXPECT_FALSE(ChaChaPoly::with_nonce(keys[(k + 1) % kKeys], round).decrypt_with_ad({}, wrong).ok());
      EXPECT_EQ(wrong, frame);
      ASSERT_TRUE(receivers[k].decrypt_with_ad({}, frame).ok()) << round << " " << k;
      EXPECT_EQ(frame, plaintext);
    }
  }
}

TEST(ChaChaPoly, EmptyPlaintextIsJustTheTag) {
  auto sealed = ChaChaPoly(test_key()).encrypt({});
  ASSERT_TRUE(sealed.ok());
  // The output carries no length field or padding, so sealing nothing gives exactly the tag.
  EXPECT_EQ(sealed->size(), kTagSize);
  auto opened = ChaChaPoly(test_key()).decrypt(std::move(*sealed));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(ChaChaPoly, FailedDecryptionLeavesBufferAndUsesUpTheNonce) {
  const auto ad = bytes_of("header");
  ChaChaPoly sender(test_key());
  auto frame0 = bytes_of("frame zero");
  auto frame1 = bytes_of("frame one");
  ASSERT_TRUE(sender.encrypt_with_ad(ad, frame0).ok());
  ASSERT_TRUE(sender.encrypt_with_ad(ad, frame1).ok());

  ChaChaPoly receiver(test_key());
  auto tampered = frame0;
  const auto before = tampered;
  // The associated data is authenticated but does not travel in the frame. A change of one
  // letter's case must make the open fail although the ciphertext is intact.
  const auto wrong_ad = bytes_of("Header");
  auto failed = receiver.decrypt_with_ad(wrong_ad, tampered);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is<Error::Chacha20Poly1305>());
  EXPECT_EQ(failed.error().to_string(), "chacha20poly1305 error: Error");
  EXPECT_EQ(tampered, before);
  EXPECT_EQ(receiver.counter(), 1u);

  // The next frame opens at the next nonce; the frame of the spent nonce no longer does.
  auto next = frame1;
  EXPECT_TRUE(receiver.decrypt_with_ad(ad, next).ok());
  auto late = frame0;
  // The receiver has made two attempts and now stands at nonce 2, while this frame was sealed at
  // nonce 0.
  EXPECT_FALSE(receiver.decrypt_with_ad(ad, late).ok());
  EXPECT_EQ(late, frame0);
}

TEST(ChaChaPoly, TamperedBytesAreRejectedAnywhere) {
  const auto plaintext = bytes_of("sixteen+ bytes of payload");
  auto sealed = ChaChaPoly(test_key()).encrypt(plaintext);
  ASSERT_TRUE(sealed.ok());
  // The positions are the first and last ciphertext bytes and the first and last tag bytes. At 25
  // bytes the payload also runs past one 16-byte Poly1305 block.
  for (std::size_t i : {std::size_t{0}, plaintext.size() - 1, plaintext.size(), sealed->size() - 1}) {
    auto copy = *sealed;
    copy[i] ^= 0x01;
    // A new cipher for each position keeps the nonce at 0. Otherwise later opens would fail for
    // their nonce and prove nothing about the changed byte.
    EXPECT_FALSE(ChaChaPoly(test_key()).decrypt(std::move(copy)).ok()) << i;
  }
}

// Input too short to hold a 16-byte tag is reported with the same error as a bad tag and uses up a
// nonce in the same way.
TEST(ChaChaPoly, InputShorterThanATagFailsAndAdvances) {
  ChaChaPoly cipher(test_key());
  auto opened = cipher.decrypt(std::vector<std::uint8_t>(15, 0));
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is<Error::Chacha20Poly1305>());
  EXPECT_EQ(cipher.counter(), 1u);
  std::vector<std::uint8_t> short_buffer(3, 7);
  EXPECT_FALSE(cipher.decrypt_with_ad({}, short_buffer).ok());
  EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(3, 7));
  EXPECT_EQ(cipher.counter(), 2u);
}

TEST(ChaChaPoly, NonceCounterNeverWraps) {
  // The largest usable counter is 2^64 - 2. Sealing there moves the counter to 2^64 - 1, a value
  // that no operation accepts.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max() - 1;
  auto cipher = ChaChaPoly::with_nonce(test_key(), kLast);
  auto sealed = cipher.encrypt(bytes_of("last"));
  ASSERT_TRUE(sealed.ok());
  // It was sealed under the largest usable nonce.
  auto reader = ChaChaPoly::with_nonce(test_key(), kLast);
  EXPECT_TRUE(reader.decrypt(*sealed).ok());

  // Repeating the refusals shows that the counter stays at its maximum. Wrapping to 0 would use
  // old nonces again under the same key, which breaks both secrecy and authentication.
  for (int i = 0; i < 3; ++i) {
    auto refused = cipher.encrypt(bytes_of("more"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<Error::NonceOverflow>());
    std::vector<std::uint8_t> buffer = *sealed;
    auto refused_open = cipher.decrypt_with_ad({}, buffer);
    ASSERT_FALSE(refused_open.ok());
    EXPECT_TRUE(refused_open.error().is<Error::NonceOverflow>());
    EXPECT_EQ(buffer, *sealed);
    // Short input normally advances the counter, but here the exhausted counter must stay where it
    // is.
    EXPECT_FALSE(cipher.decrypt(std::vector<std::uint8_t>(3)).ok());
    EXPECT_EQ(cipher.counter(), std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(ChaChaPoly, NonceIsTheCounterLittleEndianAfterFourZeroBytes) {
  // All eight bytes differ, so any other byte order would give another nonce. The lowest byte, 01,
  // comes first, right after the four zero bytes.
  const std::uint64_t counter = 0x0807060504030201ULL;
  auto data = bytes_of("nonce layout");
  auto via_counter = data;
  auto tag = ChaChaPoly::with_nonce(test_key(), counter).encrypt_with_ad_detached({}, via_counter);
  ASSERT_TRUE(tag.ok());
  Tag expected_tag;
  // This seals data in place, so the comparison below is between two ciphertexts.
  ASSERT_TRUE(detail::aead_seal(test_key(), array_from_hex<12>("000000000102030405060708"), {}, data, expected_tag));
  EXPECT_EQ(via_counter, data);
  EXPECT_EQ(*tag, expected_tag);
}

TEST(ChaChaPoly, SetCounterChoosesTheNonceOfTheNextOperation) {
  // One object per direction, as a session keeps them for its packet numbers: numbers out of
  // order, another key used on the same thread in between, and a failed open before each good one.
  ChaChaPoly sender(test_key());
  ChaChaPoly receiver(test_key());
  std::array<std::uint8_t, 32> other;
  other.fill(0x77);
  const auto ad = bytes_of("header");
  // The list steps backwards as well as forwards. Since set_counter can return to an earlier
  // value, it is the caller who must not seal two messages under one number.
  for (const std::uint64_t counter : {5ULL, 1ULL, 1000ULL, 2ULL, 0xfffffffeULL}) {
    const auto plaintext = bytes_of("packet number " + std::to_string(counter));
    std::array<std::uint8_t, 12> nonce{};
    // Builds the expected nonce by hand: for 1000, or 0x3e8, byte 4 becomes e8 and byte 5 becomes
    // 03.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    auto expected = plaintext;
    Tag expected_tag;
    ASSERT_TRUE(detail::aead_seal(test_key(), nonce, ad, expected, expected_tag));

    sender.set_counter(counter);
    auto sealed = plaintext;
    auto tag = sender.encrypt_with_ad_detached(ad, sealed);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(sealed, expected) << counter;
    EXPECT_EQ(*tag, expected_tag) << counter;
    ASSERT_TRUE(ChaChaPoly::with_nonce(other, counter).encrypt(plaintext).ok());

    sealed.insert(sealed.end(), tag->begin(), tag->end());
    const auto wire = sealed;
    // For packet 5 the receiver tries nonce 6, fails and moves on to 7. It must then be set back
    // to 5 before the good open, which can reuse the buffer because the failure left it unchanged.
    receiver.set_counter(counter + 1);
    EXPECT_FALSE(receiver.decrypt_with_ad_in_place(ad, sealed).ok());
    EXPECT_EQ(sealed, wire);
    receiver.set_counter(counter);
    ASSERT_TRUE(receiver.decrypt_with_ad_in_place(ad, sealed).ok()) << counter;
    EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.end() - kTagSize), plaintext);
  }
}

}  // namespace
}  // namespace korvalen_core::crypto::chachapoly
