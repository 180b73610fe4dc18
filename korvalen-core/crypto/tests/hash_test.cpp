/*
 * Checks the one-shot SHA-256, SHA-512 and SHA-1 functions against known digests, then the
 * incremental SHA-256 hasher against the same table. Digests are compared as hex text. The
 * incremental test reaches into the table by index, so its rows must keep their order: "abc", the
 * empty message, the two-block message.
 */
#include "korvalen-core/crypto/hash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"

namespace korvalen_core::crypto {
namespace {

using testing::bytes_of;
using testing::to_hex;

// 56 bytes plus at least 9 bytes of padding make 65, one more than a 64-byte block, so SHA-256 and
// SHA-1 need a second block. Must stay above the table, which copies it during static
// initialization.
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 448 bits

struct Case {
  std::string message;
  const char* sha256;
  const char* sha512;
  const char* sha1;
};

// FIPS 180-4 example messages (the NIST worked examples) and the empty message.
const Case kCases[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81"
     "a538327af927da3e",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {kTwoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd703"
     "54ec631238ca3445",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
};

TEST(Hash, Fips1804Vectors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const auto message = bytes_of(c.message);
    EXPECT_EQ(to_hex(sha256(message)), c.sha256);
    EXPECT_EQ(to_hex(sha512(message)), c.sha512);
    EXPECT_EQ(to_hex(sha1(message)), c.sha1);
  }
}

TEST(Hash, PiecewiseAndIncrementalFormsEqualTheOneShot) {
  const auto message = bytes_of(kTwoBlock);
  const std::span<const std::uint8_t> all(message);
  // Cuts 0 and 56 leave one piece empty; 55 is the longest first piece that would still fit one
  // block together with its padding.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{55}, message.size()}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(to_hex(sha256({all.first(cut), all.subspan(cut)})), kCases[2].sha256);
    Sha256 hasher;
    EXPECT_EQ(to_hex(hasher.update(all.first(cut)).update(all.subspan(cut)).finalize()), kCases[2].sha256);
    // Finalizing starts the next message.
    EXPECT_EQ(to_hex(hasher.update(bytes_of("abc")).finalize()), kCases[0].sha256);
    // Nothing was added since the last finalize, so this is the digest of the empty message.
    EXPECT_EQ(to_hex(hasher.finalize()), kCases[1].sha256);
  }
}

TEST(Hash, MillionTimesA) {
  const std::vector<std::uint8_t> chunk(1000, 'a');
  Sha256 hasher;
  // 1000 is 15 * 64 + 40, so the first update leaves 40 bytes of an unfinished block that the next
  // one has to continue.
  for (int i = 0; i < 1000; ++i) hasher.update(chunk);
  EXPECT_EQ(to_hex(hasher.finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace korvalen_core::crypto
