// Routing paths in virtual time: selection at the 30-s margin, paths that move when a lease or
// a tunnel ends or fails, lease-set lookups shared by handles and given up after three failures,
// commands to handles that do not keep up, and more requests than the request channel holds.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-base/task/async.hpp"

namespace korvalen_core::destination::routing_path {
namespace {

using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Context;
using korvalen_base::task::Waker;
using Manager = RoutingPathManager<SimRuntime>;
using Handle = RoutingPathHandle<SimRuntime>;
using namespace std::chrono_literals;

constexpr auto kWallStart = std::chrono::seconds(1'800'000'000);

DestinationId destination(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(n);
  return DestinationId::from(bytes);
}

primitives::RouterId router(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(n);
  return primitives::RouterId::from(bytes);
}

Duration now() { return SimRuntime::time_since_epoch(); }

Lease lease(std::uint32_t tunnel, Duration expires) { return Lease{router(7), TunnelId(tunnel), expires}; }

LeaseSetQueryOutcome found(std::vector<Lease> leases) { return LeaseSetQueryOutcome(std::move(leases)); }
LeaseSetQueryOutcome failed(error::QueryError e) { return korvalen_base::result::err(e); }

// Polls with a waker that wakes nothing; the tests step the simulation themselves.
Context& quiet() {
  static Context cx(Waker::noop());
  return cx;
}

bool finished(Handle& handle) { return handle.poll_events(quiet()).is_ready(); }

std::optional<DestinationId> next_query(Manager& manager) {
  auto next = manager.poll_next(quiet());
  if (next.is_pending()) return std::nullopt;
  return next.take();
}

struct Fixture {
  Simulation sim{26};
  DestinationId local = destination(1);
  DestinationId remote = destination(2);
  std::unique_ptr<Manager> manager;

  explicit Fixture(std::vector<TunnelId> outbound = {TunnelId(100)}) {
    sim.set_wall_clock_start(kWallStart);
    manager = std::make_unique<Manager>(local, outbound);
  }
};

TEST(RoutingPathSelection, EndsExactlyThirtySecondsAheadAreOut) {
  // Each case builds a handle with one outbound tunnel and one lease, one of which ends at
  // now + 30 s + `past_margin`.
  struct Case {
    const char* name;
    bool expiring_outbound;  // else the lease is the one at the margin
    Duration past_margin;
    bool selected;
  };
  const Case cases[] = {
      {"lease ends exactly at the margin", false, 0ns, false},
      {"lease ends a nanosecond later", false, 1ns, true},
      {"expiring outbound ends exactly at the margin", true, 0ns, false},
      {"expiring outbound ends a nanosecond later", true, 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.expiring_outbound) {
      // Stamped now + 90 s: 60 s later it is exactly 30 s from its end.
      f.manager->on_outbound_tunnel_expiring(TunnelId(100));
      f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s)}));
      f.sim.run_for(60s - c.past_margin);
    } else {
      f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 30s + c.past_margin)}));
    }
    auto handle = f.manager->handle(f.remote);
    CaptureLogs logs;
    auto path = handle.select();
    EXPECT_EQ(path.has_value(), c.selected);
    if (path) {
      EXPECT_EQ(*path, (RoutingPath{f.remote, TunnelId(7), TunnelId(100)}));
    } else if (c.expiring_outbound) {
      EXPECT_TRUE(logs.contains("no outbound tunnels"));
      EXPECT_FALSE(handle.query_pending());  // no outbound tunnel: no lookup either
      EXPECT_FALSE(next_query(*f.manager).has_value());
    } else {
      EXPECT_TRUE(handle.query_pending());
      EXPECT_EQ(next_query(*f.manager), f.remote);
    }
  }
}

TEST(RoutingPathSelection, ClassesArePreferredInOrderAndFailingEndsStillServe) {
  Fixture f({TunnelId(100), TunnelId(101)});
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s), lease(8, now() + 600s)}));
  auto handle = f.manager->handle(f.remote);
  ASSERT_TRUE(handle.routing_path().has_value());

  // Every tunnel and lease fails in turn; the handle keeps finding a path as long as a better
  // class has an entry, and then uses the failing ones.
  for (int i = 0; i < 6; ++i) {
    auto before = *handle.routing_path();
    auto after = handle.mark_failing();
    ASSERT_TRUE(after.has_value());
    const auto& table = handle.tunnels();
    EXPECT_TRUE(std::holds_alternative<tunnel_kind::FailingInbound>(table.at(before.inbound)));
    EXPECT_TRUE(std::holds_alternative<tunnel_kind::FailingOutbound>(table.at(before.outbound)));
    if (i == 0) {
      EXPECT_NE(after->inbound, before.inbound);
      EXPECT_NE(after->outbound, before.outbound);
    }
  }
  // Failing outbound tunnels with no end never age out.
  f.sim.run_for(500s);
  EXPECT_TRUE(handle.select().has_value());
  // A new outbound tunnel displaces a path on a failing one.
  f.manager->on_outbound_tunnel_built(TunnelId(102));
  EXPECT_FALSE(finished(handle));
  EXPECT_EQ(handle.routing_path()->outbound, TunnelId(102));
}

TEST(RoutingPathSelection, PathMovesWhenItsLeaseOrTunnelEnds) {
  Fixture f({TunnelId(100)});
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 100s)}));
  auto handle = f.manager->handle(f.remote);
  ASSERT_EQ(handle.routing_path()->inbound, TunnelId(7));

  // A later lease arrives; the path stays on the sound one it has.
  f.manager->on_lease_set_query_result(f.remote, found({lease(8, now() + 400s)}));
  EXPECT_FALSE(finished(handle));
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(7));

  // 30 s before lease 7 ends the refresh timer invalidates the path; the next one takes lease 8.
  f.sim.run_for(70s - 1ms);
  EXPECT_FALSE(finished(handle));
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(7));
  f.sim.run_for(1ms);
  {
    CaptureLogs logs;
    EXPECT_FALSE(finished(handle));
    EXPECT_TRUE(logs.contains("inbound tunnel of current routing about to expire, invalidate routing path"));
  }
  EXPECT_EQ(handle.routing_path()->inbound, TunnelId(8));

  // Our outbound tunnel is reported expiring: a replacement built meanwhile takes over.
  f.manager->on_outbound_tunnel_built(TunnelId(101));
  EXPECT_FALSE(finished(handle));
  const auto first = handle.routing_path()->outbound;
  const auto second = first == TunnelId(100) ? TunnelId(101) : TunnelId(100);
  f.manager->on_outbound_tunnel_expiring(first);
  EXPECT_FALSE(finished(handle));
  EXPECT_EQ(handle.routing_path()->outbound, second);
  // The other one expires outright while in use: WARN, and the expiring one is all that is left.
  f.manager->on_outbound_tunnel_expiring(second);
  f.manager->on_outbound_tunnel_expired(second);
  {
    CaptureLogs logs;
    EXPECT_FALSE(finished(handle));
    EXPECT_TRUE(logs.contains("outbound tunnel about to expire, invalidate routing path"));
  }
  EXPECT_EQ(handle.routing_path()->outbound, first);
  f.manager->on_outbound_tunnel_expired(first);
  {
    CaptureLogs logs;
    EXPECT_FALSE(finished(handle));
    EXPECT_TRUE(logs.contains("outbound tunnel expired, invalidate routing path"));
    EXPECT_FALSE(handle.routing_path().has_value());
    EXPECT_TRUE(logs.contains("no outbound tunnels"));
  }
  EXPECT_TRUE(f.manager->expiring_tunnels().empty());
}

TEST(RoutingPathSelection, NewLeaseRevivesAFailingOneAndInvalidatesItsPath) {
  Fixture f({TunnelId(100)});
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s)}));
  auto handle = f.manager->handle(f.remote);
  ASSERT_TRUE(handle.routing_path().has_value());
  // Both ends fail and nothing else exists: the old path stays stored, on failing ends.
  auto again = handle.mark_failing();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->inbound, TunnelId(7));
  // The remote republishes the same lease: it is Inbound again and the path is chosen anew.
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s)}));
  CaptureLogs logs;
  EXPECT_FALSE(finished(handle));
  EXPECT_TRUE(logs.contains("new inbound tunnel built, invalidate routing path"));
  EXPECT_TRUE(std::holds_alternative<tunnel_kind::Inbound>(handle.tunnels().at(TunnelId(7))));
}

TEST(RoutingPathSelection, MarkFailingKeepsTheOldPathWhenNothingElseQualifies) {
  Fixture f({TunnelId(100)});
  auto handle = f.manager->handle(f.remote);
  // Without a path, marking failing only selects (here: nothing, and a lookup is asked for).
  {
    CaptureLogs logs;
    EXPECT_FALSE(handle.mark_failing().has_value());
    EXPECT_FALSE(logs.contains("marking routing path as failing"));
    EXPECT_TRUE(handle.query_pending());
  }
  EXPECT_EQ(next_query(*f.manager), f.remote);
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 100s)}));
  EXPECT_FALSE(finished(handle));
  const auto path = handle.routing_path();
  ASSERT_TRUE(path.has_value());
  // 75 s on, the lease has 25 s left: nothing qualifies, the old path stays on failing ends and
  // is what the stream gets until an event invalidates it.
  f.sim.run_for(75s);
  EXPECT_FALSE(handle.mark_failing().has_value());
  EXPECT_EQ(handle.routing_path(), path);
  EXPECT_TRUE(std::holds_alternative<tunnel_kind::FailingInbound>(handle.tunnels().at(TunnelId(7))));
  EXPECT_TRUE(std::holds_alternative<tunnel_kind::FailingOutbound>(handle.tunnels().at(TunnelId(100))));
}

TEST(RoutingPathLookups, HandlesShareOneLookupAndGiveUpAfterThreeFailures) {
  // Each sequence is the answers to the lookups the first handle asks for; the handle must end
  // exactly at the third failure in a row.
  struct Case {
    const char* name;
    std::vector<bool> answers;  // true: found (with a lease too short to use)
  };
  const Case cases[] = {
      {"three failures", {false, false, false}},
      {"a success resets the count", {false, false, true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto first = f.manager->handle(f.remote);
    auto second = f.manager->handle(f.remote);
    std::size_t failures_in_row = 0;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      CaptureLogs logs;
      EXPECT_FALSE(first.routing_path().has_value());
      EXPECT_FALSE(second.routing_path().has_value());
      EXPECT_EQ(first.num_retries(), failures_in_row + 1);
      // One lookup for both handles.
      EXPECT_EQ(next_query(*f.manager), f.remote);
      EXPECT_FALSE(next_query(*f.manager).has_value());
      EXPECT_EQ(logs.count("starting lease set query"), 1u);
      EXPECT_EQ(logs.count("lease set query already in progress"), 1u);
      EXPECT_FALSE(first.select().has_value());
      EXPECT_TRUE(logs.contains("no inbound tunnels but lease set is being queried"));

      if (c.answers[i]) {
        f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 10s)}));
        failures_in_row = 0;
      } else {
        f.manager->on_lease_set_query_result(f.remote, failed(error::QueryError::ValueNotFound));
        ++failures_in_row;
      }
      const auto answer = logs.find(c.answers[i] ? "lease set query succeeded" : "lease set query failed");
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->field("num_subscribers"), "2");
      const bool last = i + 1 == c.answers.size();
      EXPECT_EQ(finished(first), last);
      EXPECT_EQ(finished(second), last);
      if (last) {
        const auto warning = logs.find("failed to find remote lease set after multiple retries");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->field("num_retries"), "3");
      } else if (c.answers[i]) {
        EXPECT_EQ(first.num_retries(), 0u);
      }
    }
  }
}

TEST(RoutingPathLookups, ResultsWithoutSubscribersAndFailuresWithoutThem) {
  Fixture f;
  {
    CaptureLogs logs;
    f.manager->on_lease_set_query_result(f.remote, failed(error::QueryError::Timeout));
    f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s)}));
    EXPECT_FALSE(logs.contains("lease set query failed"));
    EXPECT_FALSE(logs.contains("lease set query succeeded"));
  }
  EXPECT_EQ(f.manager->remote_leases(f.remote).size(), 1u);
  f.manager->on_lease_set_query_result(f.remote, failed(error::QueryError::Timeout));
  EXPECT_EQ(f.manager->remote_leases(f.remote).size(), 1u);
  // A handle made later starts with the stored lease and needs no lookup.
  auto handle = f.manager->handle(f.remote);
  EXPECT_EQ(handle.routing_path(), (RoutingPath{f.remote, TunnelId(7), TunnelId(100)}));
  EXPECT_FALSE(next_query(*f.manager).has_value());
}

TEST(RoutingPathLeases, OneLeasePerTunnelAndTheTickDropsWhatEnded) {
  Fixture f;
  const auto other = destination(3);
  const auto t0 = now();
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, t0 + 100s), lease(8, t0 + 300s)}));
  // The same leases again, one of them renewed: still one entry per tunnel id, the newer kept.
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, t0 + 200s), lease(8, t0 + 300s)}));
  f.manager->on_lease_set_query_result(other, found({lease(9, t0 + 150s)}));
  EXPECT_EQ(f.manager->remote_leases(f.remote), (std::vector<Lease>{lease(7, t0 + 200s), lease(8, t0 + 300s)}));
  auto handle = f.manager->handle(f.remote);
  EXPECT_EQ(handle.tunnels().size(), 3u);  // two leases and the outbound tunnel

  // A lease ending exactly at the tick goes; a remote with nothing left goes with it.
  f.sim.run_for(200s);
  f.manager->on_maintenance();
  EXPECT_EQ(f.manager->remote_leases(f.remote), (std::vector<Lease>{lease(8, t0 + 300s)}));
  EXPECT_EQ(f.manager->num_remotes(), 1u);
  f.sim.run_for(100s);
  f.manager->on_maintenance();
  EXPECT_EQ(f.manager->num_remotes(), 0u);

  // A remote sending ever new tunnel ids is held to the per-remote cap; the leases ending first go.
  std::vector<Lease> many;
  for (std::uint32_t i = 0; i < kMaxLeasesPerRemote + 36; ++i) many.push_back(lease(1000 + i, now() + 600s + i * 1s));
  for (std::size_t at = 0; at < many.size(); at += 16) {
    std::vector<Lease> set(many.begin() + at, many.begin() + std::min(at + 16, many.size()));
    f.manager->on_lease_set_query_result(f.remote, found(set));
  }
  const auto kept = f.manager->remote_leases(f.remote);
  ASSERT_EQ(kept.size(), kMaxLeasesPerRemote);
  EXPECT_EQ(kept.front().tunnel_id, TunnelId(1036));
  EXPECT_EQ(f.manager->counters().dropped_leases, 36u);
  EXPECT_FALSE(finished(handle));
  std::size_t leases_in_handle = 0;
  for (const auto& [id, kind] : handle.tunnels()) leases_in_handle += std::holds_alternative<tunnel_kind::Inbound>(kind);
  EXPECT_EQ(leases_in_handle, kMaxLeasesPerRemote);
}

TEST(RoutingPathBroadcast, FullHandlesMissCommandsAndGoneHandlesAreForgotten) {
  Fixture f(std::vector<TunnelId>{});
  auto slow = f.manager->handle(f.remote);
  auto keeping_up = f.manager->handle(f.remote);
  {
    auto gone = f.manager->handle(destination(3));
  }
  EXPECT_EQ(f.manager->num_handle_entries(), 2u);
  // 200 tunnels built while the slow handle never looks: the manager never waits, the slow
  // handle holds 128, the other one sees all.
  for (std::uint32_t i = 0; i < 200; ++i) {
    f.manager->on_outbound_tunnel_built(TunnelId(i));
    EXPECT_FALSE(finished(keeping_up));
  }
  EXPECT_EQ(f.manager->counters().dropped_commands, 72u);
  EXPECT_FALSE(finished(slow));
  EXPECT_EQ(slow.tunnels().size(), 128u);
  EXPECT_EQ(keeping_up.tunnels().size(), 200u);
  // It catches up with later commands.
  f.manager->on_outbound_tunnel_built(TunnelId(500));
  EXPECT_FALSE(finished(slow));
  EXPECT_EQ(slow.tunnels().count(TunnelId(500)), 1u);
  // The remote without handles left is dropped by the tick; a handle whose destination is gone ends.
  f.manager->on_maintenance();
  EXPECT_EQ(f.manager->num_handle_entries(), 1u);
  f.manager.reset();
  EXPECT_TRUE(finished(slow));
  EXPECT_TRUE(finished(keeping_up));
}

TEST(RoutingPathRequests, MoreRequestsThanTheChannelHolds) {
  Fixture f;
  // 600 handles of 600 remotes ask for lease sets before the destination looks: 512 get through,
  // the rest are refused at once, logged, and retried at their next selection.
  constexpr std::size_t kHandles = 600;
  std::vector<Handle> handles;
  for (std::size_t i = 0; i < kHandles; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = static_cast<std::uint8_t>(i);
    bytes[1] = static_cast<std::uint8_t>(i >> 8);
    bytes[2] = 0xaa;
    handles.push_back(f.manager->handle(DestinationId::from(bytes)));
  }
  {
    CaptureLogs logs;
    for (auto& handle : handles) EXPECT_FALSE(handle.routing_path().has_value());
    EXPECT_EQ(logs.count("no inbound tunnels, starting lease set query"), kRequestChannelCapacity);
    EXPECT_EQ(logs.count("no inbound tunnels and failed to start lease set query"), kHandles - kRequestChannelCapacity);
    const auto refused = logs.find("no inbound tunnels and failed to start lease set query");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->field("num_retries"), "0");
    EXPECT_EQ(refused->field("error"), "channel full");
  }
  std::size_t queries = 0;
  while (next_query(*f.manager)) ++queries;
  EXPECT_EQ(queries, kRequestChannelCapacity);
  for (auto& handle : handles) EXPECT_FALSE(handle.routing_path().has_value());
  while (next_query(*f.manager)) ++queries;
  EXPECT_EQ(queries, kHandles);
  for (auto& handle : handles) EXPECT_EQ(handle.num_retries(), 1u);
}

TEST(RoutingPathRequests, BindsBeyondTheChannelWaitAndAllComplete) {
  Fixture f;
  f.manager->on_lease_set_query_result(f.remote, found({lease(7, now() + 600s)}));
  constexpr std::size_t kBinds = 700;
  auto bound = std::make_shared<std::vector<std::optional<Handle>>>();
  auto done = std::make_shared<std::size_t>(0);
  for (std::size_t i = 0; i < kBinds; ++i) {
    f.sim.spawn([](RequestSender tx, DestinationId remote, std::shared_ptr<std::vector<std::optional<Handle>>> out,
                   std::shared_ptr<std::size_t> count) -> korvalen_base::task::Async<void> {
      out->push_back(co_await Handle::bind(std::move(tx), std::move(remote)));
      ++*count;
    }(f.manager->request_sender(), f.remote, bound, done));
  }
  f.sim.run_until_idle();
  EXPECT_EQ(*done, 0u);
  for (int round = 0; round < 4 && *done < kBinds; ++round) {
    EXPECT_FALSE(next_query(*f.manager).has_value());
    f.sim.run_until_idle();
  }
  ASSERT_EQ(*done, kBinds);
  for (auto& handle : *bound) {
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->routing_path()->inbound, TunnelId(7));
  }
  // A bind that gave up before its answer: the context is dropped with a DEBUG line.
  {
    auto reply = korvalen_base::task::oneshot<RoutingPathHandleContext>();
    auto tx = f.manager->request_sender();
    ASSERT_FALSE(tx.try_send(RoutingPathRequest{RoutingPathRequest::BindHandle{f.remote, std::move(reply.first)}}));
    { auto gone = std::move(reply.second); }
    CaptureLogs logs;
    EXPECT_FALSE(next_query(*f.manager).has_value());
    EXPECT_TRUE(logs.contains("failed to send context for routing path handle"));
  }
  // A bind whose destination is gone gets no handle.
  auto tx = f.manager->request_sender();
  f.manager.reset();
  auto refused = f.sim.block_on(Handle::bind(std::move(tx), f.remote), 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
}

}  // namespace
}  // namespace korvalen_core::destination::routing_path
