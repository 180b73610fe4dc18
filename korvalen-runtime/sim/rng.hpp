#pragma once
// The simulation's pseudo-random source: xoshiro256** seeded through SplitMix64. Fast, small and
// the same sequence on every platform for the same seed.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "korvalen-base/task/net.hpp"

namespace korvalen_runtime::sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept;

  std::uint64_t next_u64() noexcept;
  // Uniform in [0, bound); 0 when bound is 0.
  std::uint64_t below(std::uint64_t bound) noexcept;
  // Uniform in [0, 1).
  double unit() noexcept;
  void fill(std::span<std::uint8_t> out) noexcept;

  // The seed of an independent stream named by `purpose` and the given addresses (one per
  // host, one per directed link), so that adding a host or a link leaves every other
  // stream's draws as they were.
  static std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t purpose,
                                   std::initializer_list<korvalen_base::net::IpAddr> addresses) noexcept;

 private:
  std::uint64_t state_[4];
};

}  // namespace korvalen_runtime::sim
