// The runtime's own services in a simulation: metrics per host, gzip, seeded randomness.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

using korvalen_base::metrics::MetricType;
using korvalen_base::net::IpAddr;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Async;

TEST(SimServices, MetricsGoToTheRecorderOfTheRegisteringHost) {
  Simulation sim(1);
  auto& a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  auto& b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  // Both hosts register the same names, so the different amounts show that the counters are kept
  // apart: 2 on one, 7 on the other, not 9 on both. The gauge ends at 5 - 2 = 3.
  auto bump = [](std::uint64_t amount) -> Async<void> {
    auto handle = SimRuntime::register_metrics({MetricType::Counter{"dials", "dial attempts"}}, 7788);
    handle.counter("dials").increment(amount);
    handle.gauge("peers").increment(5);
    handle.gauge("peers").decrement(2);
    co_return;
  };
  a.block_on(bump(2));
  b.block_on(bump(7));
  EXPECT_EQ(a.metrics().counter_value("dials"), 2u);
  EXPECT_EQ(b.metrics().counter_value("dials"), 7u);
  EXPECT_EQ(a.metrics().gauge_value("peers"), 3.0);
}

TEST(SimServices, GzipRoundTripsAndRandomnessFollowsTheSeed) {
  const std::vector<std::uint8_t> data(1000, 0x61);
  auto packed = SimRuntime::gzip_compress(data);
  ASSERT_TRUE(packed);
  // The gzip magic number, the deflate method and a flags byte of 0, which means that no optional
  // header fields follow.
  EXPECT_EQ(std::vector<std::uint8_t>(packed->begin(), packed->begin() + 4), (std::vector<std::uint8_t>{31, 139, 8, 0}));
  EXPECT_EQ(SimRuntime::gzip_decompress(*packed, 1 << 20), data);
  // Empty input is not a gzip stream: the result is no value, not an empty buffer.
  EXPECT_FALSE(SimRuntime::gzip_decompress({}, 1 << 20));

  auto draw = [](std::uint64_t seed) {
    Simulation sim(seed);
    std::array<std::uint8_t, 13> bytes{};
    // 13 bytes are not a whole number of 64-bit words. The random_u64 that follows therefore also
    // shows where a partial fill leaves the generator.
    SimRuntime::fill_random(bytes);
    return std::pair(SimRuntime::random_u64(), bytes);
  };
  EXPECT_EQ(draw(3), draw(3));
  EXPECT_NE(draw(3), draw(4));
}
