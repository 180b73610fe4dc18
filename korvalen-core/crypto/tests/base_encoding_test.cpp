/*
 * Checks the base64 and base32 codecs against fixed vectors, a full run of byte values and lists
 * of malformed text. The comparisons go both ways: bytes must encode to the exact text, and that
 * text must decode back to the same bytes. A refusal is std::nullopt, which is a different result
 * from an engaged but empty vector, so the tests compare whole optionals. The last test repeats
 * the round trip from eight threads to show that concurrent calls do not disturb one another.
 */
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"

namespace {

using namespace korvalen_core::crypto;
using Bytes = std::vector<std::uint8_t>;

// The braces pick the iterator-range constructor, since iterators do not convert to std::uint8_t.
// A char above 0x7f keeps its bit pattern when stored.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Vector {
  const char* input;
  const char* base64;
  const char* base32;
};

// RFC 4648 section 10; base32 in lower case without padding.
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "my"},
    {"fo", "Zm8=", "mzxq"},
    {"foo", "Zm9v", "mzxw6"},
    {"foob", "Zm9vYg==", "mzxw6yq"},
    {"fooba", "Zm9vYmE=", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "mzxw6ytboi"},
};

TEST(BaseEncoding, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.input);
    const auto input = bytes_of(v.input);
    EXPECT_EQ(base64_encode(input), v.base64);
    EXPECT_EQ(base32_encode(input), v.base32);
    EXPECT_EQ(base64_decode(std::string_view(v.base64)), std::optional<Bytes>(input));
    EXPECT_EQ(base32_decode(v.base32), std::optional<Bytes>(input));
  }
}

// Every byte value, encoded by Python's base64 module with the I2P alphabet.
TEST(BaseEncoding, AllByteValuesMatchIndependentEncoder) {
  Bytes all(256);
  std::iota(all.begin(), all.end(), 0);
  const std::string base64 =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq-wsbKztLW2t7i5uru8vb6~wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t~g4eLj5OXm5-jp6uvs7e7v8PHy8~T19vf4-fr7~P3-~w==";
  const std::string base32 =
      "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypsaijcemsckjrhfausukzmfuxc6mbrgiztinjwg44dsor3hq6t4p2aifbegrcfizduqskkjnge2tspkbiveu2ukvlfowczljnvyxk6l5qgcytdmrswmz3infvgw3dnnzxxa4lson2hk5txpb4xu634pv7h7aebqkbyjbmgq6eitculrsgy5d4qsgjjhfevs2lzrgm2tooj3hu7ucq2fi5euwtkpkfjvkv2zlnov6yldmvtws23nn5yxg5lxpf5x274bqocypcmlrwhzde4vs6mzxhm7ugr2lj5jvow27mntww33to55x7a4hrohzhf43t6r2pk5pwo33xp6dy7f47u6x3pp6hz7l57z7p674";
  EXPECT_EQ(base64_encode(all), base64);
  EXPECT_EQ(base32_encode(all), base32);
  EXPECT_EQ(base64_decode(base64), std::optional<Bytes>(all));
  EXPECT_EQ(base32_decode(base32), std::optional<Bytes>(all));
}

TEST(BaseEncoding, I2pAlphabetAndSizes) {
  EXPECT_EQ(base64_encode(Bytes{0x00}), "AA==");
  EXPECT_EQ(base32_encode(Bytes{0x00}), "aa");
  // The bits 11111011 11111111 split into 62, 63 and 60 (the last padded with two zero bits),
  // which are '-', '~' and '8'. This reaches both characters where the I2P alphabet departs from
  // the standard one.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "-~8=");
  EXPECT_EQ(base64_decode(std::string_view("-~8=")), std::optional<Bytes>(Bytes{0xfb, 0xff}));
  EXPECT_EQ(base64_decode(std::string_view("+/8=")), std::nullopt);

  // These lengths leave 2, 0 and 1 bytes in the last three-byte group, so all three padding cases
  // are met.
  for (const std::size_t len : {std::size_t{32}, std::size_t{387}, std::size_t{391}}) {
    Bytes data(len);
    // The counter passes 255 and wraps when stored as a byte, so the long inputs repeat after 256
    // values.
    std::iota(data.begin(), data.end(), 7);
    const auto text = base64_encode(data);
    EXPECT_EQ(text.size(), base64_encoded_len(len));
    EXPECT_EQ(base64_decode(text), std::optional<Bytes>(data));
    const auto b32 = base32_encode(data);
    EXPECT_EQ(b32.size(), base32_encoded_len(len));
    EXPECT_EQ(base32_decode(b32), std::optional<Bytes>(data));
  }
  // Base64 rounds up to whole groups: 32 bytes make 11 groups of 4 characters. Base32 has no
  // padding, so 256 bits need 52 characters of 5 bits.
  EXPECT_EQ(base64_encoded_len(32), 44u);
  EXPECT_EQ(base64_encoded_len(387), 516u);
  EXPECT_EQ(base64_encoded_len(391), 524u);
  EXPECT_EQ(base32_encoded_len(32), 52u);
  EXPECT_EQ(base64_encode(Bytes(32, 1)).back(), '=');
}

TEST(BaseEncoding, Base64Refusals) {
  // Besides wrong lengths and misplaced padding, "AB==" and "AAB=" fail because the bits left over
  // after the last whole byte are not zero. Accepting them would give one byte string several
  // spellings.
  for (const char* text : {"AA=", "AAA", "A", "AB==", "AAB=", "A===", "====", "AA=A", "AA==AAAA", "AA AA==",
                           "AA\nA", "Zm9v+A==", "Zm9v/w==", "Zm9v\xff\xff\xff\xff"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(std::string_view(text)), std::nullopt);
  }
  // 'Q' is 16, or 010000: its top two bits finish the byte 0x01 and the four left over are zero,
  // so this spelling is accepted.
  EXPECT_EQ(base64_decode(std::string_view("AQ==")), std::optional<Bytes>(Bytes{0x01}));
  EXPECT_EQ(base64_decode(std::string_view("AA==")), std::optional<Bytes>(Bytes{0x00}));
  EXPECT_EQ(base64_decode(std::string_view("")), std::optional<Bytes>(Bytes{}));
}

TEST(BaseEncoding, Base32Refusals) {
  // Lengths of 1, 3 or 6 modulo 8 cannot come from whole bytes. "ab" has a possible length, but
  // its ten bits end in 01 after the first byte, and those spare bits must be zero.
  for (const char* text : {"AA", "a", "abc", "abcdef", "abcdefghi", "ab=", "a0", "a1", "a8", "a9", "ab======",
                           "ab ", "ab\n", "ab"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base32_decode(text), std::nullopt);
  }
  EXPECT_EQ(base32_decode("aa"), std::optional<Bytes>(Bytes{0x00}));
  EXPECT_EQ(base32_decode(""), std::optional<Bytes>(Bytes{}));
}

TEST(BaseEncoding, ConcurrentUseAgrees) {
  Bytes data(100);
  std::iota(data.begin(), data.end(), 0);
  const auto expected64 = base64_encode(data);
  const auto expected32 = base32_encode(data);
  std::vector<std::thread> threads;
  // Elements are int because threads may write neighbouring ints without a race, whereas
  // std::vector<bool> packs them into shared words.
  std::vector<int> agreed(8, 0);
  for (std::size_t t = 0; t < agreed.size(); ++t) {
    // The index is captured by value, as the loop changes t while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      bool ok = true;
      for (int i = 0; i < 200; ++i) {
        ok = ok && base64_encode(data) == expected64 && base64_decode(expected64) == std::optional<Bytes>(data) &&
             base32_encode(data) == expected32 && base32_decode(expected32) == std::optional<Bytes>(data);
      }
      agreed[t] = ok ? 1 : 0;
    });
  }
  // Joining comes before the results are read, and makes the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  for (const int ok : agreed) EXPECT_EQ(ok, 1);
}

}  // namespace
