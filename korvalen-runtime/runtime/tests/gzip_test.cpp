// gzip members: exact header, round trips, and every malformed input refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "korvalen-runtime/runtime/gzip.hpp"

using korvalen_runtime::runtime::gzip_compress;
using korvalen_runtime::runtime::gzip_decompress;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kNoLimit = std::size_t{1} << 30;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text_bytes(std::size_t n) {
  const std::string pattern = "routerInfo netDb floodfill tunnel build ";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
  return out;
}

Bytes compressed(const Bytes& in) { return *gzip_compress(in); }

// A member written by zlib's own gzip writer with a name, a comment, an extra field and a header CRC.
Bytes zlib_member_with_fields(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  Bytef extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  Bytef name[] = "file.dat";
  Bytef comment[] = "comment";
  header.extra = extra;
  header.extra_len = sizeof extra;
  header.name = name;
  header.comment = comment;
  header.hcrc = 1;
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

TEST(Gzip, CompressWritesTheFixedHeaderAndRoundTrips) {
  for (const Bytes& input : {Bytes{}, Bytes{42}, text_bytes(1000), random_bytes(70000, 1), text_bytes(300000)}) {
    auto packed = gzip_compress(input);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(Bytes(packed->begin(), packed->begin() + 10), (Bytes{31, 139, 8, 0, 0, 0, 0, 0, 0, 255}));
    auto unpacked = gzip_decompress(*packed, kNoLimit);
    ASSERT_TRUE(unpacked) << input.size();
    EXPECT_EQ(*unpacked, input);
  }
}

TEST(Gzip, AcceptsOptionalHeaderFieldsAndCallerWrittenHeaderBytes) {
  const Bytes input = text_bytes(5000);
  EXPECT_EQ(gzip_decompress(zlib_member_with_fields(input), kNoLimit), input);
  // Callers carry ports and a protocol number in header bytes 4 to 9.
  Bytes packed = compressed(input);
  for (std::size_t i = 4; i < 10; ++i) packed[i] = static_cast<std::uint8_t>(0x11 * i);
  EXPECT_EQ(gzip_decompress(packed, kNoLimit), input);
}

TEST(Gzip, RefusesMalformedMembers) {
  const Bytes input = text_bytes(4000);
  const Bytes good = compressed(input);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  Bytes two = good;
  two.insert(two.end(), good.begin(), good.end());
  Bytes bad_header_crc = zlib_member_with_fields(input);
  // Header: 10 bytes, XLEN 2, extra 6, name 9, comment 8, then the two CRC bytes.
  bad_header_crc[10 + 2 + 6 + 9 + 8] ^= 1;

  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", Bytes{}},
      {"header only", Bytes(good.begin(), good.begin() + 10)},
      {"one byte cut", Bytes(good.begin(), good.end() - 1)},
      {"trailer missing", Bytes(good.begin(), good.end() - 8)},
      {"deflate cut", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"extra byte", with([](Bytes& b) { b.push_back(0); })},
      {"two members", two},
      {"crc changed", with([](Bytes& b) { b.at(b.size() - 8) ^= 0x01; })},
      {"size changed", with([](Bytes& b) { b.at(b.size() - 4) ^= 0x01; })},
      {"id1", with([](Bytes& b) { b[0] = 30; })},
      {"id2", with([](Bytes& b) { b[1] = 0; })},
      {"method", with([](Bytes& b) { b[2] = 7; })},
      {"reserved flag 5", with([](Bytes& b) { b[3] = 1u << 5; })},
      {"reserved flag 7", with([](Bytes& b) { b[3] = 1u << 7; })},
      {"name without end", with([](Bytes& b) { b[3] = 1u << 3; std::fill(b.begin() + 10, b.end(), 'a'); })},
      {"extra longer than input", with([](Bytes& b) { b[3] = 1u << 2; b[10] = 0xff; b[11] = 0xff; })},
      {"header crc wrong", bad_header_crc},
      {"corrupt deflate", with([](Bytes& b) { b[10] = 0xff; b[11] = 0xff; })},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(gzip_decompress(bytes, kNoLimit)) << name;
}

TEST(Gzip, OutputCapIsEnforcedExactly) {
  const Bytes input = text_bytes(100000);  // compresses to a few hundred bytes
  const Bytes packed = compressed(input);
  EXPECT_TRUE(gzip_decompress(packed, input.size()));
  EXPECT_FALSE(gzip_decompress(packed, input.size() - 1));
  EXPECT_FALSE(gzip_decompress(packed, 0));
  EXPECT_EQ(gzip_decompress(compressed(Bytes{}), 0), Bytes{});
  // The largest cap means "no limit"; one beyond it must not wrap around to nothing.
  EXPECT_EQ(gzip_decompress(packed, std::numeric_limits<std::size_t>::max()), input);
  EXPECT_EQ(gzip_decompress(compressed(Bytes{}), std::numeric_limits<std::size_t>::max()), Bytes{});
  // A size field far below the real size makes the output grow step by step under that cap.
  Bytes understated = packed;
  std::fill(understated.end() - 4, understated.end(), std::uint8_t{0});
  understated[understated.size() - 4] = 16;
  EXPECT_FALSE(gzip_decompress(understated, std::numeric_limits<std::size_t>::max()));
  // A lying size field neither helps a bomb past the cap nor breaks a small member.
  Bytes lying = packed;
  lying[lying.size() - 1] = 0x7f;
  EXPECT_FALSE(gzip_decompress(lying, kNoLimit));
}
