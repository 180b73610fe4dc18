// The memory of recently seen keys stays sound when it is moved, as the sockets that own one are
// built by moving their parts into place: the keyed hash of its table must move along.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "korvalen-core/crypto/recent_keys.hpp"

namespace korvalen_core::crypto {
namespace {

using namespace std::chrono_literals;

void counting_fill(std::span<std::uint8_t> out) {
  static std::uint8_t next = 1;
  for (auto& byte : out) byte = next++;
}

RecentKeys::Key key(std::uint8_t n) {
  RecentKeys::Key k{};
  k.fill(n);
  return k;
}

TEST(RecentKeys, AMovedMemoryKeepsEveryKeyAndItsWindow) {
  auto original = std::make_unique<RecentKeys>(64, 30s, &counting_fill);
  for (std::uint8_t n = 0; n < 32; ++n) ASSERT_TRUE(original->record(key(n), 1s));
  RecentKeys moved = std::move(*original);
  original.reset();  // the place it was built in is gone

  for (std::uint8_t n = 0; n < 32; ++n) {
    EXPECT_TRUE(moved.contains(key(n), 2s)) << int(n);
    EXPECT_FALSE(moved.record(key(n), 2s)) << int(n);  // a replay
  }
  EXPECT_TRUE(moved.record(key(200), 2s));
  // Past the window the old keys are forgotten; the newer one is still held.
  EXPECT_FALSE(moved.contains(key(0), 32s));
  EXPECT_TRUE(moved.contains(key(200), 31s));
}

}  // namespace
}  // namespace korvalen_core::crypto
