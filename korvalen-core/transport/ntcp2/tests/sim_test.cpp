// Two NTCP2 endpoints on the simulated runtime: a lossless link, a slow link, and a peer that
// stops answering.

#include <gtest/gtest.h>

#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::net::IpAddr;
using namespace std::chrono_literals;

// Member order matters: the host references are initialised from sim, so sim is declared before
// them, and it is destroyed after the endpoint handles.
struct SimPair {
  korvalen_runtime::sim::Simulation sim{7};
  korvalen_runtime::sim::Host& host_a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  korvalen_runtime::sim::Host& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  std::optional<EndpointHandle> a, b;

  explicit SimPair(Ntcp2Limits limits = {}) {
    // The hosts have private 10.0.0.x addresses, hence allow_local on both endpoints.
    a = host_a.block_on(start_endpoint<R>({.host = host_a.ip(), .allow_local = true, .limits = limits}));
    b = host_b.block_on(start_endpoint<R>({.host = host_b.ip(), .allow_local = true, .limits = limits}));
  }
  // Dereferences both optionals unchecked, relying on the constructor having filled them.
  ~SimPair() {
    (void)a->stop.send(Unit{});
    (void)b->stop.send(Unit{});
  }
};

TEST(Ntcp2SimTest, ExchangeOverLosslessAndSlowLinks) {
  struct Case {
    const char* name;
    korvalen_runtime::sim::LinkConfig link;
    std::size_t count;
  };
  const Case cases[] = {
      {"lossless", {.latency = 1ms}, 1000},
      {"slow", {.latency = 80ms, .jitter = 20ms, .bandwidth = 4'000'000}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPair pair;
    // A fresh pair is built for each case, and its link is set after the endpoints start but
    // before any exchange traffic.
    pair.sim.set_default_link(c.link);
    auto outcome = pair.host_a.block_on(exchange<R>(*pair.a, *pair.b, c.count), 600s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->failure, "");
  }
}

TEST(Ntcp2SimTest, SilentPeerIsDroppedAtTheIdleDeadline) {
  Ntcp2Limits limits;
  // Has to be set before the pair is built, because the constructor passes the limits to both
  // endpoints.
  limits.idle_timeout = 30s;
  SimPair pair(limits);
  auto outcome = pair.host_a.block_on(exchange<R>(*pair.a, *pair.b, 10), 60s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->failure, "");
  const auto stopped_at = pair.sim.elapsed();
  pair.host_b.stop_answering();

  // The 120 s bound is four times the idle timeout, so a session that is not dropped fails the
  // test instead of running on. A true result also means closes[0] below exists.
  const bool closed = pair.sim.run_until(
      [&] { return !pair.a->events_of<TransportEvent::ConnectionClosed>().empty(); }, 120s);
  ASSERT_TRUE(closed);
  const auto closes = pair.a->events_of<TransportEvent::ConnectionClosed>();
  EXPECT_EQ(closes[0].reason, error::TerminationReason::Kind::IdleTimeout);
  EXPECT_EQ(closes[0].router_id, pair.b->router.info.identity.id());
  // The window sits around the 30 s timeout. It opens a second early because the last traffic a
  // received can predate stopped_at.
  EXPECT_GE(pair.sim.elapsed() - stopped_at, 29s);
  EXPECT_LE(pair.sim.elapsed() - stopped_at, 32s);
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
