// Parsing a 1 MB signed reseed bundle (signature check, temporary file, unzip), against a
// baseline of hashing the same bytes with SHA-512 (the floor of the signature check alone).
// Compare the two "ms" figures of one run: the ratio is what matters across machines.
#include <benchmark/benchmark.h>

#include <random>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-runtime/su3/su3.hpp"
#include "korvalen-runtime/su3/testing/su3_writer.hpp"
#include "korvalen-runtime/su3/testing/test_signer.hpp"
#include "korvalen-runtime/su3/testing/zip_writer.hpp"

namespace {

using namespace korvalen_runtime::su3;

constexpr const char* kSigner = "bench@reseed.example";

// About 420 router-info sized entries, mostly incompressible, giving a bundle of about 1 MB.
const std::vector<std::uint8_t>& bundle() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 random(7);
    std::vector<testing::ZipMember> members;
    for (int i = 0; i < 420; ++i) {
      std::vector<std::uint8_t> data(2600);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = k % 4 == 0 ? 0 : static_cast<std::uint8_t>(random());
      members.emplace_back("routerInfo-" + std::to_string(i) + ".dat", std::move(data));
    }
    testing::Su3Fields fields;
    fields.signer_id = kSigner;
    fields.content = testing::write_zip(members);
    return testing::write_su3(fields, testing::TestSigner::rsa4096());
  }();
  return bytes;
}

const korvalen_runtime::certificates::SignerTable& signers() {
  static const auto table = testing::TestSigner::rsa4096().table(kSigner);
  return table;
}

void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle().size()));
  state.counters["bundle_bytes"] = static_cast<double>(bundle().size());
}

void BM_Baseline_Sha512(benchmark::State& state) {
  const auto& bytes = bundle();
  for (auto _ : state) benchmark::DoNotOptimize(korvalen_core::crypto::sha512(bytes));
  set_counters(state);
}
BENCHMARK(BM_Baseline_Sha512)->Unit(benchmark::kMillisecond);

void BM_ParseReseed_Verified(benchmark::State& state) {
  const auto& bytes = bundle();
  for (auto _ : state) {
    auto entries = Su3::parse_reseed(bytes, true, signers());
    if (!entries || entries->size() != 420) state.SkipWithError("bundle refused");
    benchmark::DoNotOptimize(entries);
  }
  set_counters(state);
}
BENCHMARK(BM_ParseReseed_Verified)->Unit(benchmark::kMillisecond);

void BM_ParseReseed_Unverified(benchmark::State& state) {
  const auto& bytes = bundle();
  for (auto _ : state) {
    auto entries = Su3::parse_reseed(bytes, false, signers());
    benchmark::DoNotOptimize(entries);
  }
  set_counters(state);
}
BENCHMARK(BM_ParseReseed_Unverified)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
