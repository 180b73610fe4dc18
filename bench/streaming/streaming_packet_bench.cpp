#include <benchmark/benchmark.h>

#include "bench/crypto/against_raw.hpp"
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "korvalen-core/sam/protocol/streaming/packet/builder.hpp"
#include "korvalen-core/sam/protocol/streaming/packet/packet.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/packet_fixtures.hpp"

namespace {

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;

// Alternating batches of 64 calls unless a benchmark says otherwise.
template <class Ours, class Baseline>
std::pair<double, double> in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch = 64) {
  return korvalen_bench::in_turns(state, std::forward<Ours>(ours), std::forward<Baseline>(baseline), batch);
}

const std::vector<std::uint8_t> kChunk(1812, 0x5a);

std::vector<std::uint32_t> sixteen_nacks() {
  std::vector<std::uint32_t> nacks;
  for (std::uint32_t n = 0; n < 16; ++n) nacks.push_back(100 + 2 * n);
  return nacks;
}

std::vector<std::uint8_t> data_packet(const std::vector<std::uint32_t>& nacks) {
  return PacketBuilder()
      .with_send_stream_id(1)
      .with_recv_stream_id(2)
      .with_seq_nro(3)
      .with_ack_through(132)
      .with_nacks(nacks)
      .with_payload(kChunk)
      .build();
}

// The baseline of both codec benchmarks: one allocation and one copy of `bytes`, nothing else
// (sizing a vector first would zero it, a second pass over the bytes). The escape through
// DoNotOptimize, whose asm also clobbers memory, keeps the copy from being elided.
void allocate_and_copy(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> copied(bytes.begin(), bytes.end());
  benchmark::DoNotOptimize(copied.data());
}

// PacketBuilder::build of a 1,812-byte data packet with 16 NACKs against one allocation and
// copy of the same number of bytes.
void BM_DataPacketBuild(benchmark::State& state) {
  const auto nacks = sixteen_nacks();
  const auto reference = data_packet(nacks);
  auto [ours, copy] = in_turns(
      state,
      [&] {
        auto built = data_packet(nacks);
        benchmark::DoNotOptimize(built.data());
      },
      [&] { allocate_and_copy(reference); });
  state.counters["ratio"] = ours / copy;
  state.counters["goal_max"] = 1.5;
  state.SetLabel("build vs allocate and copy");
}
BENCHMARK(BM_DataPacketBuild);

// Packet::parse of that packet against the same allocation and copy.
void BM_DataPacketParse(benchmark::State& state) {
  const auto reference = data_packet(sixteen_nacks());
  auto [ours, copy] = in_turns(
      state,
      [&] {
        auto parsed = Packet::parse(reference, 1'800'000'000);
        benchmark::DoNotOptimize(parsed);
      },
      [&] { allocate_and_copy(reference); });
  state.counters["ratio"] = ours / copy;
  state.counters["goal_max"] = 0.5;
  state.SetLabel("parse vs allocate and copy");
}
BENCHMARK(BM_DataPacketParse);

// A signed SYN built, parsed and checked over the zeroed copy, against an Ed25519 sign and
// verify of the same bytes with OpenSSL called directly.
void BM_SignedSyn(benchmark::State& state) {
  const auto key = signing_key(1);
  const auto local = destination_of(key);
  const auto remote = destination_of(signing_key(2));
  const std::vector<std::uint8_t> hello(32, 'h');
  const auto build = [&] {
    return PacketBuilder()
        .with_send_stream_id(0)
        .with_recv_stream_id(77)
        .with_replay_protection(remote.id())
        .with_synchronize()
        .with_from_included(local)
        .with_signature()
        .with_payload(hello)
        .build_and_sign(key);
  };
  const auto message = build();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> raw_key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> raw_public(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().as_bytes().data(), 32), EVP_PKEY_free);
  bool all_verified = true;
  auto [ours, raw] = in_turns(
      state,
      [&] {
        auto bytes = build();
        auto packet = Packet::parse(bytes, 1'800'000'000);
        all_verified = all_verified && packet && verify_signature(bytes, *packet);
      },
      [&] {
        unsigned char signature[64];
        std::size_t len = sizeof(signature);
        EVP_MD_CTX* sign = EVP_MD_CTX_new();
        EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, raw_key.get());
        EVP_DigestSign(sign, signature, &len, message.data(), message.size());
        EVP_MD_CTX_free(sign);
        EVP_MD_CTX* verify = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, raw_public.get());
        const int ok = EVP_DigestVerify(verify, signature, len, message.data(), message.size());
        EVP_MD_CTX_free(verify);
        all_verified = all_verified && ok == 1;
      },
      8);
  if (!all_verified) state.SkipWithError("a signature did not verify");
  state.counters["ratio"] = raw / ours;
  state.counters["goal_min"] = 0.8;
  state.SetLabel("signed SYN built and checked vs OpenSSL Ed25519 sign and verify");
}
BENCHMARK(BM_SignedSyn);

}  // namespace

BENCHMARK_MAIN();
