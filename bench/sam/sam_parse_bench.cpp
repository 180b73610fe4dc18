// Parsing a STREAM CONNECT line with a base64 destination against what it cannot avoid, in the
// same run: I2P base64 decoding of the destination and `Destination::parse` of the bytes. Both
// are timed in alternating batches; "ratio" is the baseline's time over the parser's (1.0: the
// parser adds nothing), goal >= 0.6.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/sam/parser/command.hpp"

namespace {

using namespace korvalen_core;
using Clock = std::chrono::steady_clock;

void BM_StreamConnectParseVsDecode(benchmark::State& state) {
  const auto signing = crypto::SigningPrivateKey::random();
  const auto destination = primitives::Destination::from_verifying_key(signing.public_key());
  const std::string target = crypto::base64_encode(destination.serialized_bytes());
  const std::string line = "STREAM CONNECT ID=session-1 DESTINATION=" + target + " SILENT=false FROM_PORT=0 TO_PORT=0";
  constexpr int kBatch = 64;
  double parse_ns = 0, baseline_ns = 0;
  bool parse_first = true;
  const auto time_parse = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto command = sam::parser::SamCommand::parse(line);
      benchmark::DoNotOptimize(command);
    }
    parse_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  const auto time_baseline = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto bytes = crypto::base64_decode(target);
      auto parsed = primitives::Destination::parse(*bytes);
      benchmark::DoNotOptimize(parsed);
    }
    baseline_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (parse_first) {
      time_parse();
      time_baseline();
    } else {
      time_baseline();
      time_parse();
    }
    parse_first = !parse_first;
  }
  const double ops = static_cast<double>(state.iterations()) * kBatch;
  state.counters["parse_ns"] = parse_ns / ops;
  state.counters["baseline_ns"] = baseline_ns / ops;
  state.counters["ratio"] = baseline_ns / parse_ns;
  state.counters["goal_min"] = 0.6;
  state.SetLabel("STREAM CONNECT parse vs base64_decode + Destination::parse");
}
BENCHMARK(BM_StreamConnectParseVsDecode);

}  // namespace

BENCHMARK_MAIN();
