// Real routers on the simulated runtime over NTCP2: router 0 runs its exploratory pool with the
// other routers' transit managers as hops. The pool fills, tests and renews its tunnels in
// virtual time, and hops that stop answering show up as failed builds.
#include <gtest/gtest.h>

#include <chrono>

#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/testing/sim_routers.hpp"

namespace korvalen_core::tunnel::pool::task {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::SimRouters;

constexpr std::size_t kRouters = 6;

double gauge(SimRouters& net, std::size_t i, std::string_view name) {
  return net.metrics(i).gauge_value(name).value_or(0);
}
std::uint64_t counter(SimRouters& net, std::size_t i, std::string_view name) {
  return net.metrics(i).counter_value(name).value_or(0);
}

TEST(ExploratoryPool, FillsTestsAndRenewsItsTunnelsOverTwentyFiveMinutes) {
  SimRouters net(kRouters, 16, SimRouters::Pools::FirstRouter);
  for (std::size_t i = 0; i < kRouters; ++i) ASSERT_TRUE(net.started(i)) << i;

  net.sim.run_for(90s);
  EXPECT_GE(gauge(net, 0, metrics::kInboundTunnelCount), 3);
  EXPECT_GE(gauge(net, 0, metrics::kOutboundTunnelCount), 3);
  EXPECT_GE(counter(net, 0, metrics::kTunnelTestSuccessCount), 1u);

  // Every tunnel lives 600 s; replacements start at its 540-second warning, so the counts never
  // drop below the configured three while the first generations expire twice over.
  double lowest_inbound = 1e9, lowest_outbound = 1e9;
  for (auto t = 90s; t < 25min; t += 5s) {
    net.sim.run_for(5s);
    lowest_inbound = std::min(lowest_inbound, gauge(net, 0, metrics::kInboundTunnelCount));
    lowest_outbound = std::min(lowest_outbound, gauge(net, 0, metrics::kOutboundTunnelCount));
  }
  EXPECT_GE(lowest_inbound, 3);
  EXPECT_GE(lowest_outbound, 3);
  // Built tunnels expire and leave the gauges; at most the expiring ones overlap their successors.
  EXPECT_LE(gauge(net, 0, metrics::kOutboundTunnelCount), 6);
  EXPECT_LE(gauge(net, 0, metrics::kInboundTunnelCount), 6);
  // At least three generations of three tunnels each way.
  EXPECT_GE(counter(net, 0, metrics::kTunnelBuildSuccessCount), 18u);
  EXPECT_GE(counter(net, 0, metrics::kTunnelTestSuccessCount), 25u * 3);
  // Every hop answers throughout, so no test fails, not even while the first dials settle.
  EXPECT_EQ(counter(net, 0, metrics::kTunnelTestFailureCount), 0u);
  for (std::size_t i = 0; i < kRouters; ++i) EXPECT_FALSE(net.ended(i)) << i;
}

TEST(ExploratoryPool, HopsThatStopAnsweringCountAsBuildFailures) {
  SimRouters net(kRouters, 16, SimRouters::Pools::FirstRouter);
  net.sim.run_for(90s);
  const auto failures_before = counter(net, 0, metrics::kTunnelBuildFailureCount);
  // Half the hops go silent: every rebuild that picks one of them fails.
  for (std::size_t i = kRouters / 2; i < kRouters; ++i) net.host(i).stop_answering();
  net.sim.run_for(11min);
  EXPECT_GT(counter(net, 0, metrics::kTunnelBuildFailureCount), failures_before);
  EXPECT_FALSE(net.ended(0));
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task
