#pragma once
// Big-endian reading and writing for the wire codecs. `ByteReader` never reads past its input:
// every read either yields the value or nothing and leaves the reader where it was.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace korvalen_core::primitives::wire {

// Each of these is one unaligned access and a byte swap on a little-endian host: the compiler
// does not merge byte-by-byte loops into that reliably, and the codecs call them per field.
template <class T>
inline T from_big_endian(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}

template <class T>
inline T load_be(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return from_big_endian(v);
}
template <class T>
inline void store_be(std::uint8_t* p, T v) noexcept {
  v = from_big_endian(v);  // the swap is its own inverse
  std::memcpy(p, &v, sizeof(v));
}

inline std::uint16_t load_be16(const std::uint8_t* p) noexcept { return load_be<std::uint16_t>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept { return load_be<std::uint32_t>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept { return load_be<std::uint64_t>(p); }

inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept { store_be(p, v); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept { store_be(p, v); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept { store_be(p, v); }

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
