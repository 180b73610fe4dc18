#pragma once
// The simulation's pseudo-random source: xoshiro256** seeded through SplitMix64. Fast, small and
// the same sequence on every platform for the same seed.

#include <cstdint>
#include <span>

namespace korvalen_util::sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept;

  std::uint64_t next_u64() noexcept;
  // Uniform in [0, bound); 0 when bound is 0.
  std::uint64_t below(std::uint64_t bound) noexcept;
  // Uniform in [0, 1).
  double unit() noexcept;
  void fill(std::span<std::uint8_t> out) noexcept;

 private:
  std::uint64_t state_[4];
};

}  // namespace korvalen_util::sim
