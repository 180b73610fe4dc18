/*
 * Compresses and decompresses whole buffers, with a single zlib call per direction into an output
 * buffer sized beforehand. Failure is reported as an empty optional, and the zlib state is
 * released before either method returns its result.
 */
#pragma once
// A runtime with just what the network-database codecs use: gzip through zlib, a fixed clock and
// the operating system's random source.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <zlib.h>

#include "korvalen-core/primitives/secure_random.hpp"
#include "korvalen-base/task/time.hpp"

namespace korvalen_core::i2np::testing {

struct GzipRuntime {
  // Mutable and shared by the whole test program, so a test that moves the clock has to put it
  // back.
  static inline korvalen_base::task::Duration now = std::chrono::seconds(1'700'000'000);
  static korvalen_base::task::Duration time_since_epoch() { return now; }
  static void fill_random(std::span<std::uint8_t> out) { primitives::fill_secure_random(out); }

  static std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> input) {
    z_stream z{};
    // Adding 16 to the 15 window bits selects the gzip wrapper instead of the zlib one.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // deflateBound covers the worst case, so one call with Z_FINISH can reach the end of the
    // stream.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(input.size())) + 32);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }

  static std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> input,
                                                                  std::size_t max_output) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    // The spare byte exposes oversized output. With a limit of 10, 11 bytes finish but exceed it,
    // and 12 never reach Z_STREAM_END.
    std::vector<std::uint8_t> out(max_output + 1);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = z.total_out;
    const bool consumed_all = z.avail_in == 0;
    inflateEnd(&z);
    // Input left over after the gzip stream is refused as well.
    if (rc != Z_STREAM_END || !consumed_all || produced > max_output) return std::nullopt;
    out.resize(produced);
    return out;
  }
};

}  // namespace korvalen_core::i2np::testing
