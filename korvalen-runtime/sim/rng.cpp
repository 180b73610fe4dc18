/*
 * Turns a 64-bit seed into a repeatable sequence and derives seeds for separate streams. below(),
 * unit() and fill() all draw through next_u64(), so each draw changes what later calls on the same
 * object give. stream_seed() touches no generator: it hashes its arguments into a seed for a new
 * one.
 */
#include "korvalen-runtime/sim/rng.hpp"

#include <cstring>

namespace korvalen_runtime::sim {

namespace {
std::uint64_t splitmix64(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
}  // namespace

Rng::Rng(std::uint64_t seed) noexcept {
  // Each call advances the local copy of the seed. SplitMix64 maps distinct states to distinct
  // outputs, so the four words cannot all be zero, a state the generator would never leave.
  for (auto& word : state_) word = splitmix64(seed);
}

std::uint64_t Rng::next_u64() noexcept {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t Rng::below(std::uint64_t bound) noexcept {
  if (bound == 0) return 0;
  // Lemire's multiply-shift with rejection keeps the result unbiased.
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    const auto low = static_cast<std::uint64_t>(m);
    // The rejection threshold is 2^64 mod bound, which is below bound, so the first test usually
    // avoids the division. For bound 6 the threshold is 4, and a low half of 0 to 3 is drawn
    // again.
    if (low >= bound || low >= (0 - bound) % bound) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::uint64_t Rng::stream_seed(std::uint64_t seed, std::uint64_t purpose,
                               std::initializer_list<korvalen_base::net::IpAddr> addresses) noexcept {
  std::uint64_t state = seed ^ purpose;
  std::uint64_t mixed = splitmix64(state);
  for (const auto& ip : addresses) {
    const auto& bytes = ip.bytes();
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, bytes.data(), 8);
    std::memcpy(&hi, bytes.data() + 8, 8);
    // The family goes into the hash, so a v4 and a v6 address with equal bytes still give
    // different seeds.
    state ^= lo ^ (ip.is_v4() ? 4 : 6);
    mixed ^= splitmix64(state);
    state ^= hi;
    // The rotation and the carried state make the order of addresses count, which gives the two
    // directions of a link their own streams.
    mixed = rotl(mixed, 23) ^ splitmix64(state);
  }
  return mixed;
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and nothing rounds up
// to 1.
double Rng::unit() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

void Rng::fill(std::span<std::uint8_t> out) noexcept {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t word = next_u64();
    // The rest of a last partial word is thrown away: 10 bytes cost two draws.
    const std::size_t n = out.size() - i < 8 ? out.size() - i : 8;
    std::memcpy(out.data() + i, &word, n);
    i += n;
  }
}

}  // namespace korvalen_runtime::sim
