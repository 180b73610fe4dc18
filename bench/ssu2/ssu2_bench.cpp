#include <cstring>
#include <vector>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/session/active/ack.hpp"

namespace {

using korvalen_core::crypto::SecretBytes;
using korvalen_core::crypto::chachapoly::ChaChaPoly;
using namespace korvalen_core::transport::ssu2;

std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

const auto kIntro = key_of(1);
const DataKeys kKeys{SecretBytes<32>(key_of(2)), SecretBytes<32>(key_of(3))};
const std::vector<std::uint8_t> kFragment(1200, 0x5a);

std::vector<std::uint8_t> packet(std::uint32_t pkt_num) {
  DataMessageBuilder b;
  b.with_dst_id(7).with_pkt_num(pkt_num).with_intro_key(kIntro).with_keys(kKeys);
  b.with_first_fragment(korvalen_core::i2np::MessageType::Data, 9, 10, kFragment);
  return b.build();
}

// Two masks, the open and the blocks of a Data packet with a 1,200-byte fragment, against a
// bare open of the same payload; both copy their input first, as opening works in place.
void BM_DataPacketRead(benchmark::State& state) {
  const auto datagram = packet(5);
  std::vector<std::uint8_t> sealed(datagram.size() - kShortHeaderLen);
  {
    std::vector<std::uint8_t> plain(sealed.size() - 16, 0x11);
    auto tag = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), 5).encrypt_with_ad_detached(
        std::span(datagram).first(kShortHeaderLen), plain);
    std::copy(plain.begin(), plain.end(), sealed.begin());
    std::copy(tag->begin(), tag->end(), sealed.end() - 16);
  }
  std::vector<std::uint8_t> ours_buf(datagram.size()), raw_buf(sealed.size());
  korvalen_bench::run_against_raw(
      state,
      [&] {
        std::memcpy(ours_buf.data(), datagram.data(), datagram.size());
        auto opened = open_data_packet(ours_buf, kIntro, kKeys);
        auto blocks = Block::parse_multiple(opened->payload);
        benchmark::DoNotOptimize(blocks);
      },
      [&] {
        std::memcpy(raw_buf.data(), sealed.data(), sealed.size());
        auto opened = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), 5)
                          .decrypt_with_ad_in_place(std::span(datagram).first(kShortHeaderLen), raw_buf);
        benchmark::DoNotOptimize(opened);
      });
}
BENCHMARK(BM_DataPacketRead);

// DataMessageBuilder::build of a 1,200-byte fragment against a bare seal of that size.
void BM_DataMessageBuild(benchmark::State& state) {
  std::vector<std::uint8_t> raw_buf(1200 + 12, 0x5a);
  const std::array<std::uint8_t, 16> ad{};
  std::uint32_t ours_pkt = 0;
  std::uint64_t raw_pkt = 0;
  korvalen_bench::run_against_raw(
      state,
      [&] {
        auto built = packet(ours_pkt++);
        benchmark::DoNotOptimize(built);
      },
      [&] {
        auto tag = ChaChaPoly::with_nonce(kKeys.cipher_key.span(), raw_pkt++).encrypt_with_ad_detached(ad, raw_buf);
        benchmark::DoNotOptimize(tag);
      });
}
BENCHMARK(BM_DataMessageBuild);

// The whole 512-number record alternating received and missing: the longest walk and 256 pairs.
void BM_AckInfoAlternating(benchmark::State& state) {
  AckManager acks;
  for (std::uint32_t p = 0; p <= 1022; p += 2) acks.register_pkt(p);
  for (auto _ : state) {
    auto info = acks.ack_info();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_AckInfoAlternating);

}  // namespace

BENCHMARK_MAIN();
