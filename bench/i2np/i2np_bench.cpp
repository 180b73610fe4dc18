// Router-info parsing against the raw Ed25519 verify rate of the same run (verification must
// dominate: "speed_vs_raw" of BM_RouterInfoParseVsVerify, parse and verify timed in alternating
// batches, goal >= 0.95), I2NP header parse and build, and tunnel data build and parse with allocations per
// message.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "bench/crypto/against_raw.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/i2np/tunnel/data.hpp"
#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-core/primitives/secure_random.hpp"

namespace {

// Every allocation made through the replaced operator new below adds one here, whichever thread
// makes it. The benchmarks read it before and after their loop and use the difference. Relaxed
// order is enough because the count guards no other data.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; malloc and free underneath.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory here, while operator
  // new has to return a usable pointer for size zero. Asking for one byte keeps the two cases
  // apart.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both delete forms must hand it to free.
// Replace them together or not at all.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace korvalen_bench {
// Lives outside the unnamed namespace so that other translation units can link to it; the counter
// itself is visible only here.
std::size_t heap_allocations() noexcept { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace korvalen_bench

namespace {

using namespace korvalen_core;
using namespace std::chrono_literals;

// Time and randomness for the router info builder. The time is fixed, but the random bytes are
// real, so the keys and signature differ from run to run.
struct Clock {
  static korvalen_base::task::Duration time_since_epoch() { return 1'700'000'000s; }
  static void fill_random(std::span<std::uint8_t> out) { primitives::fill_secure_random(out); }
};

// The key is initialised before the constructor body runs, which both builds and signs with it. It
// is kept beside the bytes because the verify benchmarks need its public half.
struct SignedInfo {
  crypto::SigningPrivateKey key = crypto::SigningPrivateKey::random();
  std::vector<std::uint8_t> bytes;
  SignedInfo() {
    const auto static_key = crypto::StaticPrivateKey::random();
    bytes = primitives::RouterInfoBuilder()
                .with_caps("XR")
                .with_ntcp2(primitives::RouterAddress::new_published_ntcp2(static_key, {}, 1,
                                                                           korvalen_base::net::IpAddr::v4(1, 2, 3, 4)))
                .with_ssu2(primitives::RouterAddress::new_unpublished_ssu2(static_key, {}, 2))
                .build<Clock>(static_key, key)
                .serialize(key);
  }
};

// Built on first use and then shared, so parsing and verifying are measured on the same bytes and
// key generation is paid for once.
const SignedInfo& signed_info() {
  static const SignedInfo info;
  return info;
}

void BM_Ed25519VerifyBaseline(benchmark::State& state) {
  const auto& info = signed_info();
  // The Ed25519 signature is the last 64 bytes, and everything before it is the signed message.
  const auto message = std::span(info.bytes).first(info.bytes.size() - 64);
  const auto signature = std::span(info.bytes).last(64);
  for (auto _ : state) benchmark::DoNotOptimize(info.key.public_key().verify(message, signature).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyBaseline);

void BM_RouterInfoParse(benchmark::State& state) {
  const auto& info = signed_info();
  for (auto _ : state) benchmark::DoNotOptimize(primitives::RouterInfo::parse(info.bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterInfoParse);

// The same two in turns, so that a busy machine slows both alike: "speed_vs_raw" is the verify
// time over the parse time.
void BM_RouterInfoParseVsVerify(benchmark::State& state) {
  const auto& info = signed_info();
  const auto message = std::span(info.bytes).first(info.bytes.size() - 64);
  const auto signature = std::span(info.bytes).last(64);
  // Gathered with &=, which still evaluates its right side after a failure, so both sides do their
  // full work in each call and the outcome is checked once, after the timing.
  bool ok = true;
  korvalen_bench::run_against_raw(
      state, [&] { ok &= primitives::RouterInfo::parse(info.bytes).has_value(); },
      [&] { ok &= info.key.public_key().verify(message, signature).ok(); }, 8);
  if (!ok) state.SkipWithError("parse or verify failed");
  // Has to follow run_against_raw, which supplies speed_vs_raw. With a verify of 96 us and a parse
  // of 100 us the ratio is 0.96, which meets the goal; 0.95 leaves parsing about 5% on top of the
  // verify.
  state.counters["ratio"] = state.counters["speed_vs_raw"];
  state.counters["goal_min"] = 0.95;
  state.SetLabel("router info parse vs Ed25519 verify");
}
BENCHMARK(BM_RouterInfoParseVsVerify);

void BM_MessageBuild(benchmark::State& state) {
  const bool standard = state.range(0) != 0;
  const std::vector<std::uint8_t> payload(1024, 7);
  for (auto _ : state) {
    // The builder is made anew in each pass, so its setup counts towards the time; the payload is
    // made once outside.
    auto builder = standard ? i2np::MessageBuilder::standard() : i2np::MessageBuilder::short_form();
    benchmark::DoNotOptimize(builder.with_message_type(i2np::MessageType::Data)
                                 .with_message_id(1)
                                 .with_expiration(1'700'000'000s)
                                 .with_payload(payload)
                                 .build());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(standard ? "standard" : "short");
}
BENCHMARK(BM_MessageBuild)->Arg(0)->Arg(1);

void BM_MessageParse(benchmark::State& state) {
  const bool standard = state.range(0) != 0;
  const i2np::Message message{i2np::MessageType::Data, 1, 1'700'000'000s, std::vector<std::uint8_t>(1024, 7)};
  // Serialized before the loop, so only parsing is timed. The form chosen here must match the
  // parser chosen in the loop.
  const auto bytes = *(standard ? i2np::Message::serialize_standard(message) : i2np::Message::serialize_short(message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(standard ? i2np::Message::parse_frame_standard(bytes).ok()
                                      : i2np::Message::parse_frame_short(bytes).ok());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(standard ? "standard" : "short");
}
BENCHMARK(BM_MessageParse)->Arg(0)->Arg(1);

std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> padding() {
  std::array<std::uint8_t, i2np::tunnel::kTunnelDataLen> p;
  primitives::fill_secure_random(p);
  // Zero bytes become 1, so the first zero after the padding marks its end. BM_TunnelDataParse
  // relies on this to find where the padding stops.
  for (auto& b : p) b = b ? b : 1;
  return p;
}

void BM_TunnelDataBuild(benchmark::State& state) {
  const auto pad = padding();
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 3);
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t built = 0;
  // Read after the padding and the message are made, so their allocations stay out of the count.
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto out = i2np::tunnel::TunnelDataBuilder(primitives::TunnelId(1))
                   .with_router_delivery(hash, message)
                   .build(pad);
    // One message can become several tunnel messages, so the counters below divide by those
    // produced and not by passes. If a pass made 4 of them with 8 allocations, the result would be
    // 2 per tunnel message.
    built += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["tunnel_messages/s"] = benchmark::Counter(static_cast<double>(built), benchmark::Counter::kIsRate);
  state.counters["allocs/tunnel_message"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(built);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunnelDataBuild)->Arg(512)->Arg(4096);

void BM_TunnelDataParse(benchmark::State& state) {
  const auto pad = padding();
  const std::vector<std::uint8_t> message(512, 3);
  const auto built = *i2np::tunnel::TunnelDataBuilder(primitives::TunnelId(1)).with_local_delivery(message).build(pad);
  const auto& m = built[0];
  // Starts at index 24 so that zeros in the earlier bytes don't end the search. The tail begins
  // just after the zero found: a zero at index 30 gives a tail from index 31. It is a view into
  // built, which must outlive the loop.
  std::size_t zero = 24;
  while (m[zero] != 0) ++zero;
  const auto tail = std::span(m).subspan(zero + 1);
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(i2np::tunnel::TunnelData::parse(tail));
  state.counters["allocs/message"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunnelDataParse);

}  // namespace

BENCHMARK_MAIN();
