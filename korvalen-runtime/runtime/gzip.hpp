#pragma once
// Single-member gzip (RFC 1952) over raw deflate, shared by every runtime.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvalen_runtime::runtime {

// One gzip member compressed at level 6 with the fixed header 31,139,8,0,0,0,0,0,0,255
// (no name, no time, OS unknown). Absent when the encoder fails.
std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> input);

// The content of exactly one gzip member: header 31,139,8 with no reserved flag bit, optional
// fields as the flags announce, a complete trailer whose CRC-32 and size match the output and
// nothing after it. Absent on any violation, and when the output would exceed `max_output` bytes.
std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> input, std::size_t max_output);

}  // namespace korvalen_runtime::runtime
