// Real routers on the simulated runtime over NTCP2: router 0 runs its exploratory pool with the
// other routers' transit managers as hops. The pool fills, tests and renews its tunnels in
// virtual time, hops that stop answering show up as failed builds, and once the network answers
// again the pool fills up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// How many of router 0's peers its profiles count as failing right now.
std::size_t failing_peers(SimRouters& net) {
  std::size_t failing = 0;
  net.on(0, [&](korvalen_base::task::Context&) {
    for (std::size_t i = 1; i < net.size(); ++i) {
      auto profile = net.router(0).profile_storage().get_profile(net.router_id(i));
      if (profile && profile->is_failing<SimRouters::R>()) ++failing;
    }
  });
  return failing;
}

bool at_least_three_each_way(SimRouters& net) {
  return gauge(net, 0, metrics::kInboundTunnelCount) >= 3 && gauge(net, 0, metrics::kOutboundTunnelCount) >= 3;
}

// An outage long enough for every tunnel to expire, with every build in it failing, leaves
// router 0 with no tunnel and its peers marked failing; once the network answers again, the marks
// lapse and the pool is back at three tunnels each way. A peer counts as failing for 180 s after
// its last unanswered or rejected build or failed dial; a build sent just before the network came
// back holds its place up to 120 s while it waits for its dial; then one maintenance period and
// one build round. Six minutes leaves room for all of that.
TEST(ExploratoryPool, ComesBackOnceTheNetworkAnswersAgainAfterAnOutage) {
  using Change = std::function<void(SimRouters&)>;
  auto silence = [](std::vector<std::size_t> hosts, bool answering) -> Change {
    return [hosts, answering](SimRouters& net) {
      for (auto i : hosts) answering ? net.host(i).resume_answering() : net.host(i).stop_answering();
    };
  };
  auto clock_ahead = [](std::chrono::seconds by) -> Change {
    return [by](SimRouters& net) { net.host(0).set_clock_offset(by); };
  };
  struct Outage {
    std::string name;
    Change begin, end;
    // Whether no build of router 0 can succeed, so that every tunnel goes and the peers are marked.
    bool total;
  };
  const std::vector<Outage> outages{
      {"router 0's own uplink", silence({0}, false), silence({0}, true), true},
      {"every peer", silence({1, 2, 3, 4, 5}, false), silence({1, 2, 3, 4, 5}, true), true},
      // Tunnels mixing a silent hop with an answering one fail as a whole, so the answering
      // peers are marked too; the pool may well end up with no tunnel here either.
      {"half the peers", silence({3, 4, 5}, false), silence({3, 4, 5}, true), false},
      // Peers refuse requests dated an hour ahead; the marks taken with that clock lie an hour in
      // the future once it is set right.
      {"router 0's clock an hour ahead", clock_ahead(1h), clock_ahead(0s), true},
  };
  constexpr auto kOutage = 15min;
  constexpr auto kRecoveryBound = 6min;
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.name);
    SimRouters net(kRouters, 16, SimRouters::Pools::FirstRouter);
    net.sim.run_for(90s);
    ASSERT_TRUE(at_least_three_each_way(net));

    outage.begin(net);
    bool emptied = false;
    std::size_t most_failing = 0;
    for (auto t = 0s; t < kOutage; t += 5s) {
      net.sim.run_for(5s);
      emptied = emptied || (gauge(net, 0, metrics::kInboundTunnelCount) == 0 &&
                            gauge(net, 0, metrics::kOutboundTunnelCount) == 0);
      most_failing = std::max(most_failing, failing_peers(net));
    }
    if (outage.total) {
      ASSERT_TRUE(emptied) << "the outage must take every tunnel away";
      // At one moment too few peers were left for a two-hop tunnel.
      ASSERT_GE(most_failing, kRouters - 2);
    }

    outage.end(net);
    const auto tests_passed = counter(net, 0, metrics::kTunnelTestSuccessCount);
    auto back_after = 0s;
    while (!at_least_three_each_way(net) && back_after <= kRecoveryBound) {
      net.sim.run_for(5s);
      back_after += 5s;
    }
    EXPECT_LE(back_after, kRecoveryBound);
    // The new tunnels carry traffic: their tests pass.
    net.sim.run_for(1min);
    EXPECT_GT(counter(net, 0, metrics::kTunnelTestSuccessCount), tests_passed);
    EXPECT_TRUE(at_least_three_each_way(net));
    EXPECT_FALSE(net.ended(0));
  }
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::task
