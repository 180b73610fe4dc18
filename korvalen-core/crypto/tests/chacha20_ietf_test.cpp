#include "korvalen-core/crypto/chacha20_ietf.hpp"

#include <gtest/gtest.h>

#include <random>

#include "korvalen-core/crypto/chacha20.hpp"
#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto::chacha20 {
namespace {

using testing::array_from_hex;
using testing::bytes_of;
using testing::to_hex;

std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

struct BlockVector {
  const char* name;
  std::array<std::uint8_t, 32> key;
  std::uint32_t counter;
  const char* nonce;
  const char* keystream;
};

// RFC 8439 A.1 test vectors 1 and 2 (zero key and nonce) and the block of section 2.3.2.
TEST(ChaCha20Ietf, Rfc8439KeystreamBlocks) {
  const BlockVector vectors[] = {
      {"A.1 #1", {}, 0, "000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a1"
       "1cc387b669b2ee6586"},
      {"A.1 #2", {}, 1, "000000000000000000000000",
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb"
       "45ace10a1f4b794d6f"},
      {"2.3.2", counting_key(), 1, "000000090000004a00000000",
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164e"
       "b9cbd083e8a2503c4e"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    std::array<std::uint8_t, 64> out;
    block(v.key, v.counter, array_from_hex<12>(v.nonce), out);
    EXPECT_EQ(to_hex(out), v.keystream);
    // The word-by-word form, which the vectorised one must equal, gives the same block.
    block_portable(v.key, v.counter, array_from_hex<12>(v.nonce), out);
    EXPECT_EQ(to_hex(out), v.keystream);
    // The XOR form over zeros gives the same stream, also when cut short.
    std::array<std::uint8_t, 8> first{};
    xor_keystream(v.key, v.counter, array_from_hex<12>(v.nonce), first);
    EXPECT_EQ(to_hex(first), std::string(v.keystream).substr(0, 16));
  }
}

// Beyond the vectors: keys, nonces and counters of every bit pattern (all words differ, the
// counter near its wrap) give the same block in both forms.
TEST(ChaCha20Ietf, BothFormsAgreeOnArbitraryInputs) {
  std::mt19937 rng(20261228);
  for (int i = 0; i < 500; ++i) {
    std::array<std::uint8_t, 32> key;
    Nonce nonce;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t counter = i % 2 == 0 ? static_cast<std::uint32_t>(rng()) : 0xffffffffu - static_cast<std::uint32_t>(i);
    std::array<std::uint8_t, 64> fast, reference;
    block(key, counter, nonce, fast);
    block_portable(key, counter, nonce, reference);
    ASSERT_EQ(to_hex(fast), to_hex(reference)) << "case " << i;
  }
}

// Four blocks at once: each lane gives its own block's first eight bytes, the vectors' among them,
// whatever the other lanes hold.
TEST(ChaCha20Ietf, FourLanesGiveEachBlocksFirstBytes) {
  const auto zero_nonce = array_from_hex<12>("000000000000000000000000");
  const auto rfc_nonce = array_from_hex<12>("000000090000004a00000000");
  const std::array<std::uint8_t, 32> zero_key{};
  const auto key = counting_key();
  std::mt19937 rng(7);
  std::array<std::uint8_t, 32> random_key;
  Nonce random_nonce;
  for (auto& b : random_key) b = static_cast<std::uint8_t>(rng());
  for (auto& b : random_nonce) b = static_cast<std::uint8_t>(rng());
  const std::array<const std::uint8_t*, kLanes> keys{key.data(), zero_key.data(), random_key.data(), key.data()};
  const std::array<const std::uint8_t*, kLanes> nonces{rfc_nonce.data(), zero_nonce.data(), random_nonce.data(),
                                                        random_nonce.data()};
  std::array<std::array<std::uint8_t, 8>, kLanes> out;
  first_bytes_x4(keys, 1, nonces, out);
  EXPECT_EQ(to_hex(out[0]), "10f1e7e4d13b5915");  // RFC 8439 2.3.2
  EXPECT_EQ(to_hex(out[1]), "9f07e7be5551387a");  // RFC 8439 A.1 #2
  for (std::size_t lane = 2; lane < kLanes; ++lane) {
    std::array<std::uint8_t, 64> reference;
    block_portable(std::span<const std::uint8_t, 32>(keys[lane], 32), 1,
                   std::span<const std::uint8_t, 12>(nonces[lane], 12), reference);
    EXPECT_EQ(to_hex(out[lane]), to_hex(std::span<const std::uint8_t>(reference).first(8))) << "lane " << lane;
  }
}

// RFC 8439 section 2.4.2: 114 bytes run over two blocks, from counter 1; applying it twice
// restores the plaintext.
TEST(ChaCha20Ietf, Rfc8439EncryptionAcrossBlocks) {
  const char* sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  auto data = bytes_of(sunscreen);
  const auto nonce = array_from_hex<12>("000000000000004a00000000");
  xor_keystream(counting_key(), 1, nonce, data);
  EXPECT_EQ(to_hex(data),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e6"
            "5152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b"
            "8eedf2785e42874d");
  xor_keystream(counting_key(), 1, nonce, data);
  EXPECT_EQ(data, bytes_of(sunscreen));
}

// The 64-bit-nonce `ChaCha` is a different stream: the same key and zero nonce do not give the
// counter-0 block.
TEST(ChaCha20Ietf, DiffersFromTheSixtyFourBitNonceForm) {
  const std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> ietf;
  block(key, 0, Nonce{}, ietf);
  std::array<std::uint8_t, 64> legacy{};
  auto cipher = chachapoly::ChaCha::with_nonce(key, 0);
  cipher.encrypt(legacy);
  EXPECT_NE(to_hex(ietf), to_hex(legacy));
}

}  // namespace
}  // namespace korvalen_core::crypto::chacha20
