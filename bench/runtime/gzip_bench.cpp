// gzip compression and decompression against direct zlib calls (zlib's own gzip wrapper into a
// reused buffer) in the same run, at 1, 4 and 64 KiB. Goal: ours at >= 95% of zlib's MB/s
// (counter `ours_vs_zlib`).
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "korvalen-runtime/runtime/gzip.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Half random, half repeated text: roughly how router infos and streaming payloads compress.
Bytes payload(std::size_t size) {
  // The fixed seed gives the same bytes for a given size on every call, so the compression and
  // decompression cases work on identical input.
  std::mt19937 rng(7);
  const char* words = "caps=XfR netId=2 router.version=0.9.62 host=192.0.2.1 port=25115 ";
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Blocks of 32 bytes alternate: bytes 0 to 31 are random, 32 to 63 are text, 64 to 95 random
    // again. A text block always has i % 64 between 32 and 63, so each one repeats the same 32
    // characters, and the string must stay at least 64 long.
    out[i] = (i / 32) % 2 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(words[i % 64]);
  }
  return out;
}

std::size_t zlib_compress(const Bytes& in, Bytes& out) {
  z_stream z{};
  // Window bits 31 is 15 for a 32 KiB window plus 16 for the gzip wrapper. Setup and teardown of
  // the stream happen on every call and so count in zlib's time.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call must produce the whole stream, so out has to be large enough: the caller
  // gives 3072 bytes for 1024 of input.
  deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

std::size_t zlib_decompress(const Bytes& in, Bytes& out) {
  z_stream z{};
  inflateInit2(&z, 31);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  inflateEnd(&z);
  return n;
}

void report(benchmark::State& state, std::size_t size, std::chrono::nanoseconds ours, std::chrono::nanoseconds zlib) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  // MB here is 10^6 bytes of uncompressed data: 100 iterations of 65536 bytes in 0.05 s give about
  // 131 MB/s.
  const double ours_mbps = bytes / (static_cast<double>(ours.count()) / 1e9) / 1e6;
  const double zlib_mbps = bytes / (static_cast<double>(zlib.count()) / 1e9) / 1e6;
  state.counters["ours_MBps"] = ours_mbps;
  state.counters["zlib_MBps"] = zlib_mbps;
  state.counters["ours_vs_zlib"] = ours_mbps / zlib_mbps;
}

void BM_GzipCompress(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes input = payload(size);
  Bytes scratch(size * 2 + 1024);
  std::chrono::nanoseconds ours{0}, zlib{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto packed = korvalen_runtime::runtime::gzip_compress(input);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(zlib_compress(input, scratch));
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(packed);
    // packed lives until the end of the iteration, so freeing it falls outside both intervals.
    ours += t1 - t0;
    zlib += t2 - t1;
  }
  report(state, size, ours, zlib);
}

void BM_GzipDecompress(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes input = payload(size);
  // Compressed once before timing, so both decoders read the same stream.
  const Bytes packed = *korvalen_runtime::runtime::gzip_compress(input);
  Bytes scratch(size + 64);
  std::chrono::nanoseconds ours{0}, zlib{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto unpacked = korvalen_runtime::runtime::gzip_decompress(packed, size);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(zlib_decompress(packed, scratch));
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(unpacked);
    ours += t1 - t0;
    zlib += t2 - t1;
  }
  report(state, size, ours, zlib);
}

BENCHMARK(BM_GzipCompress)->Arg(1 << 10)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK(BM_GzipDecompress)->Arg(1 << 10)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
