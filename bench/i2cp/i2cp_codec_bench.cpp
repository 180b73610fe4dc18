#include <benchmark/benchmark.h>

#include "bench/crypto/against_raw.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/i2cp/message/builder.hpp"
#include "korvalen-core/i2cp/message/frame_buffers.hpp"
#include "korvalen-core/i2cp/message/message.hpp"
#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-runtime/runtime/async_runtime.hpp"

namespace {

using namespace korvalen_core;
using R = korvalen_runtime::runtime::AsyncRuntime;

// Alternating batches of 64 calls unless a benchmark says otherwise.
template <class Ours, class Baseline>
std::pair<double, double> in_turns(benchmark::State& state, Ours&& ours, Baseline&& baseline, int batch = 64) {
  return korvalen_bench::in_turns(state, std::forward<Ours>(ours), std::forward<Baseline>(baseline), batch);
}

// Speed as a share of the baseline's: at least `goal` of it.
void report(benchmark::State& state, double ours, double baseline, double goal, const char* label) {
  state.counters["ratio"] = baseline / ours;
  state.counters["goal_min"] = goal;
  state.SetLabel(label);
}

const primitives::Destination& destination() {
  static const auto key = crypto::SigningPrivateKey::random();
  static const auto dest = primitives::Destination::from_verifying_key(key.public_key());
  return dest;
}

std::vector<std::uint8_t> payload_of(std::size_t len) {
  static constexpr std::uint8_t kHead[] = {0x1f, 0x8b, 0x08, 0x00, 0x04, 0xd2, 0x00, 0x50, 0x00, 0x06};
  std::vector<std::uint8_t> out(len, 0x5a);
  std::copy(kHead, kHead + std::min(len, sizeof kHead), out.begin());
  return out;
}

std::vector<std::uint8_t> send_message_expires_body(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> body;
  primitives::wire::put_be16(body, 1);
  const auto dest = destination().serialized_bytes();
  body.insert(body.end(), dest.begin(), dest.end());
  primitives::wire::put_be32(body, static_cast<std::uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  body.resize(body.size() + 12, 0);
  return body;
}

// I2cpMessage::parse of a SendMessageExpires against Destination::parse and one copy of the
// payload, which is all the parse must do.
void BM_SendMessageExpiresParse(benchmark::State& state) {
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const auto body = send_message_expires_body(payload);
  const i2cp::I2cpMessage::Env env{1'800'000'000, nullptr};
  auto [ours, baseline] = in_turns(
      state,
      [&] {
        auto parsed = i2cp::I2cpMessage::parse(i2cp::I2cpMessageType::SendMessageExpires, body, env);
        benchmark::DoNotOptimize(parsed);
      },
      [&] {
        auto parsed = primitives::Destination::parse(std::span(body).subspan(2));
        benchmark::DoNotOptimize(parsed);
        std::vector<std::uint8_t> copied(payload.begin(), payload.end());
        benchmark::DoNotOptimize(copied.data());
      });
  report(state, ours, baseline, state.range(0) <= 1024 ? 0.6 : 0.85, "parse vs destination parse and payload copy");
}
BENCHMARK(BM_SendMessageExpiresParse)->Arg(1024)->Arg(60 * 1024);

// A MessagePayload built as the session builds it, into a buffer from its socket's
// FrameBufferPool, which gets the buffer back once the frame is written (as here, at once),
// against one allocation and copy of the payload. The counter `frame_copy` is a bare allocation
// and copy of the frame's size against the same baseline: what a build into a new buffer can
// reach at most. At 1 KiB the frame (1,039 bytes) is past the largest request glibc serves from
// its per-thread cache (1,032 bytes) while the payload is not, which keeps even that bare copy
// well below the goal there; with the buffer recycled no allocation is left.
void BM_MessagePayloadBuild(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> frame_sized(payload.size() + 15, 0x5a);
  i2cp::FrameBufferPool buffers;
  const auto build = [&] {
    auto frame = buffers.take();
    i2cp::I2cpMessageBuilder::message_payload_into(frame, 1, 7, payload);
    benchmark::DoNotOptimize(frame.data());
    buffers.give(std::move(frame));
  };
  const auto copy_payload = [&] {
    std::vector<std::uint8_t> copied(payload.begin(), payload.end());
    benchmark::DoNotOptimize(copied.data());
  };
  const auto copy_frame_sized = [&] {
    std::vector<std::uint8_t> copied(frame_sized.begin(), frame_sized.end());
    benchmark::DoNotOptimize(copied.data());
  };
  double ns[3] = {0, 0, 0};
  const auto time = [&](int which) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      if (which == 0) build();
      if (which == 1) copy_payload();
      if (which == 2) copy_frame_sized();
    }
    ns[which] += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  int first = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) time((first + i) % 3);
    first = (first + 1) % 3;
  }
  state.counters["frame_copy"] = ns[1] / ns[2];
  report(state, ns[0], ns[1], 0.7, "build vs payload copy");
}
BENCHMARK(BM_MessagePayloadBuild)->Arg(1024)->Arg(60 * 1024);

std::vector<std::uint8_t> text(std::size_t len) {
  static const std::string words = "the quick brown fox jumps over the lazy dog while i2cp payloads pass ";
  std::vector<std::uint8_t> out;
  while (out.size() < len) out.insert(out.end(), words.begin(), words.end());
  out.resize(len);
  return out;
}

// I2cpPayloadBuilder::build of 16 KiB of text against the runtime's bare gzip compression.
void BM_PayloadBuild(benchmark::State& state) {
  const auto data = text(16 * 1024);
  auto [ours, baseline] = in_turns(
      state,
      [&] {
        auto built = i2cp::payload::I2cpPayloadBuilder{data, 1234, 80, protocol::Protocol::Streaming}.build<R>();
        benchmark::DoNotOptimize(built);
      },
      [&] {
        auto member = R::gzip_compress(data);
        benchmark::DoNotOptimize(member);
      },
      8);
  report(state, ours, baseline, 0.95, "payload build vs gzip compress");
}
BENCHMARK(BM_PayloadBuild);

// I2cpPayload::decompress (capped at 256 KiB) against the runtime's bare gzip decompression.
void BM_PayloadDecompress(benchmark::State& state) {
  const auto data = text(16 * 1024);
  const auto built = *i2cp::payload::I2cpPayloadBuilder{data, 1234, 80, protocol::Protocol::Streaming}.build<R>();
  constexpr std::size_t kCap = 256 * 1024;
  auto [ours, baseline] = in_turns(
      state,
      [&] {
        auto payload = i2cp::payload::I2cpPayload::decompress<R>(built, kCap);
        benchmark::DoNotOptimize(payload);
      },
      [&] {
        auto inflated = R::gzip_decompress(built, kCap);
        benchmark::DoNotOptimize(inflated);
      },
      16);
  report(state, ours, baseline, 0.95, "payload decompress vs gzip decompress");
}
BENCHMARK(BM_PayloadDecompress);

}  // namespace

BENCHMARK_MAIN();
