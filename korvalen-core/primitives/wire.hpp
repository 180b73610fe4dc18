#pragma once
// Big-endian reading and writing for the wire codecs. `ByteReader` never reads past its input:
// every read either yields the value or nothing and leaves the reader where it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvalen_core::primitives::wire {

inline std::uint16_t load_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void put_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

  std::size_t remaining() const noexcept { return input_.size(); }
  bool empty() const noexcept { return input_.empty(); }
  std::span<const std::uint8_t> rest() const noexcept { return input_; }

  std::optional<std::span<const std::uint8_t>> take(std::size_t n) noexcept {
    if (input_.size() < n) return std::nullopt;
    auto out = input_.first(n);
    input_ = input_.subspan(n);
    return out;
  }
  template <std::size_t N>
  std::optional<std::span<const std::uint8_t, N>> take_fixed() noexcept {
    if (input_.size() < N) return std::nullopt;
    auto out = input_.template first<N>();
    input_ = input_.subspan(N);
    return out;
  }
  std::optional<std::uint8_t> u8() noexcept {
    if (input_.empty()) return std::nullopt;
    const std::uint8_t v = input_[0];
    input_ = input_.subspan(1);
    return v;
  }
  std::optional<std::uint16_t> u16() noexcept {
    if (input_.size() < 2) return std::nullopt;
    const auto v = load_be16(input_.data());
    input_ = input_.subspan(2);
    return v;
  }
  std::optional<std::uint32_t> u32() noexcept {
    if (input_.size() < 4) return std::nullopt;
    const auto v = load_be32(input_.data());
    input_ = input_.subspan(4);
    return v;
  }
  std::optional<std::uint64_t> u64() noexcept {
    if (input_.size() < 8) return std::nullopt;
    const auto v = load_be64(input_.data());
    input_ = input_.subspan(8);
    return v;
  }
  // Moves on to `rest`, which must be a tail of the current input (what a sub-parser returned).
  void advance_to(std::span<const std::uint8_t> rest) noexcept { input_ = rest; }

 private:
  std::span<const std::uint8_t> input_;
};

}  // namespace korvalen_core::primitives::wire
