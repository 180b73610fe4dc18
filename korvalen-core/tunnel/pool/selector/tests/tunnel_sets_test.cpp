/*
 * Checks how the selectors keep their tunnels: the router-wide usage counts, the choice of a
 * tunnel to carry a build, and the test results written to router profiles. The templated check
 * functions run once on an exploratory selector and once on a client, each time with a new
 * Fixture, so both must behave alike. Where the two differ, in borrowing and in giving tunnels
 * back on destruction, separate tests compare them. The counts are read through the exploratory
 * selector in both runs, since a client adds to the same ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvalen-core/tunnel/pool/selector/client_selector.hpp"
#include "korvalen-core/tunnel/pool/selector/exploratory_selector.hpp"
#include "korvalen-core/tunnel/pool/selector/tests/selector_routers.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel::pool::selector;
using namespace korvalen_core::tunnel::pool::selector::testing;
using ids::TunnelId;
using korvalen_base::log::CaptureLogs;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using primitives::RouterId;

struct TestHandle {
  // Tells in a result which selector supplied the tunnel: 0 for the exploratory one, 1 for a
  // client.
  int pool = 0;
};
using Exploratory = ExploratorySelector<SimRuntime, TestHandle>;
using Client = ClientSelector<SimRuntime, TestHandle>;

RouterPlan rest(Octets address) { return RouterPlan{Place::Rest, address, std::nullopt, false}; }

// Members are initialised in the order written, and later ones use earlier ones: fill needs the
// storage, and the exploratory selector needs both the storage and local. Keep this order when
// adding fields.
struct Fixture {
  Simulation sim{1};
  Storage storage = Storage::create({}, {});
  std::vector<RouterId> r = fill(storage, {rest(Octets{1, 1, 1, 1}),
                                           rest(Octets{1, 2, 1, 1}),
                                           rest(Octets{1, 3, 1, 1}),
                                           rest(Octets{1, 4, 1, 1})});
  RouterId local = make_router_info(rest(Octets{9, 9, 9, 9})).identity.id();
  Exploratory exploratory = Exploratory::create(storage, TestHandle{0}, false, local);

  std::size_t usage(std::size_t i) const { return exploratory.usage().usage(r[i]); }
  std::vector<std::size_t> counts() const { return {usage(0), usage(1), usage(2), usage(3)}; }
};

// Both selectors keep the same router-wide statistics.
template <class Selector>
void check_statistics(Fixture& f, Selector& selector) {
  const auto& usage = f.exploratory.usage();
  selector.add_outbound_tunnel(TunnelId(1), {f.r[0], f.r[1]});
  selector.add_inbound_tunnel(TunnelId(2), f.r[1], {f.r[1], f.r[2]});
  EXPECT_EQ(usage.num_tunnels(), 2u);
  EXPECT_EQ(f.counts(), (std::vector<std::size_t>{1, 2, 1, 0}));

  selector.remove_outbound_tunnel(TunnelId(1));
  // Removing an id that is already gone must change nothing. Were it counted again, the total
  // would fall to 0 although tunnel 2 is still there.
  selector.remove_outbound_tunnel(TunnelId(1));
  selector.remove_outbound_tunnel(TunnelId(2));  // an inbound id names no outbound tunnel
  EXPECT_EQ(usage.num_tunnels(), 1u);
  EXPECT_EQ(f.counts(), (std::vector<std::size_t>{0, 1, 1, 0}));
  EXPECT_EQ(usage.num_used_routers(), 2u);

  // A tunnel stored again under its id first gives back what the old one counted.
  selector.add_inbound_tunnel(TunnelId(2), f.r[3], {f.r[3]});
  selector.add_outbound_tunnel(TunnelId(5), {f.r[0]});
  selector.add_outbound_tunnel(TunnelId(5), {f.r[2]});
  // Tunnel 2 went from routers 1 and 2 to router 3, and tunnel 5 from router 0 to router 2. Two
  // tunnels remain, with one hop each.
  EXPECT_EQ(usage.num_tunnels(), 2u);
  EXPECT_EQ(f.counts(), (std::vector<std::size_t>{0, 0, 1, 1}));

  selector.remove_inbound_tunnel(TunnelId(2));
  selector.remove_outbound_tunnel(TunnelId(5));
  EXPECT_EQ(usage.num_tunnels(), 0u);
  EXPECT_EQ(usage.num_used_routers(), 0u);
}

TEST(TunnelSets, AddAndRemoveKeepTheRouterWideCounts) {
  {
    Fixture f;
    check_statistics(f, f.exploratory);
  }
  {
    Fixture f;
    auto client = Client::create(f.exploratory, TestHandle{1});
    check_statistics(f, client);
  }
}

TEST(TunnelSets, PoolsShareTheCountsAndAClientGivesItsTunnelsBackWhenDropped) {
  Fixture f;
  f.exploratory.add_outbound_tunnel(TunnelId(1), {f.r[0]});
  {
    auto client = Client::create(f.exploratory, TestHandle{1});
    // Reuses id 1 of the exploratory pool: ids are kept per pool, so this is a second tunnel and
    // router 0 now counts twice.
    client.add_outbound_tunnel(TunnelId(1), {f.r[0], f.r[1]});
    client.add_inbound_tunnel(TunnelId(2), f.r[2], {f.r[2]});
    // Both the moved-from client and the new one are destroyed at the end of the block. Their
    // tunnels must be given back once, leaving just the exploratory one: 3 - 2 = 1.
    auto moved = std::move(client);
    EXPECT_EQ(f.exploratory.usage().num_tunnels(), 3u);
    EXPECT_EQ(f.counts(), (std::vector<std::size_t>{2, 1, 1, 0}));
  }
  EXPECT_EQ(f.exploratory.usage().num_tunnels(), 1u);
  EXPECT_EQ(f.counts(), (std::vector<std::size_t>{1, 0, 0, 0}));
  // A copy refers to the same tunnels rather than holding its own, so clearing it empties the
  // original as well.
  auto clone = f.exploratory;
  clone.remove_all_tunnels();
  EXPECT_EQ(f.exploratory.usage().num_tunnels(), 0u);
  EXPECT_FALSE(f.exploratory.select_outbound_tunnel().has_value());
}

TEST(TunnelSets, RemovingWhatWasNeverCountedWarnsAndGoesOn) {
  Fixture f;
  CaptureLogs logs;
  // Nothing was added, so the total is 0 and the router has no entry. Each gives its own warning,
  // and the total stays at 0 instead of wrapping round.
  f.exploratory.remove_tunnel({f.r[0]});
  EXPECT_EQ(logs.count("tried to remove tunnel but no tunnels available"), 1u);
  EXPECT_EQ(logs.count("router doesn't exist in tunenl selector"), 1u);
  EXPECT_EQ(f.exploratory.usage().num_tunnels(), 0u);
  f.exploratory.add_tunnel({f.r[1]});
  EXPECT_EQ(f.exploratory.usage().num_tunnels(), 1u);
  // Router 0 is unknown and brings the second warning, but router 1 is still handled and its entry
  // dropped.
  f.exploratory.remove_tunnel({f.r[0], f.r[1]});
  EXPECT_EQ(logs.count("router doesn't exist in tunenl selector"), 2u);
  EXPECT_EQ(f.exploratory.usage().num_used_routers(), 0u);
}

TEST(TunnelSets, OutboundTunnelForInboundBuilds) {
  Fixture f;
  auto client = Client::create(f.exploratory, TestHandle{1});
  EXPECT_FALSE(client.select_outbound_tunnel().has_value());
  EXPECT_FALSE(f.exploratory.select_outbound_tunnel().has_value());
  f.exploratory.add_inbound_tunnel(TunnelId(3), f.r[0], {f.r[0]});
  EXPECT_FALSE(client.select_outbound_tunnel().has_value());

  f.exploratory.add_outbound_tunnel(TunnelId(7), {f.r[1]});
  // The client has no outbound tunnel, so it falls back on the exploratory pool, and the handle
  // returned is that pool's, not the client's.
  auto borrowed = client.select_outbound_tunnel();
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_EQ(borrowed->first, TunnelId(7));
  EXPECT_EQ(borrowed->second.pool, 0);

  client.add_outbound_tunnel(TunnelId(8), {f.r[2]});
  auto own = client.select_outbound_tunnel();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->first, TunnelId(8));
  EXPECT_EQ(own->second.pool, 1);
  EXPECT_EQ(f.exploratory.select_outbound_tunnel()->first, TunnelId(7));
}

// Builds borrow a reply or request tunnel that passed its latest test, else one not yet tested,
// and a failed one only when nothing else is left: a build through a broken tunnel fails and
// counts against every hop it chose.
template <class Selector>
void check_tunnel_preference(Fixture& f, Selector& selector) {
  const std::vector<TunnelId> out{TunnelId(1), TunnelId(2), TunnelId(3)};
  const std::vector<TunnelId> in{TunnelId(11), TunnelId(12), TunnelId(13)};
  for (std::size_t i = 0; i < 3; ++i) {
    selector.add_outbound_tunnel(out[i], {f.r[i]});
    selector.add_inbound_tunnel(in[i], f.r[i], {f.r[i]});
  }
  // Both lambdas dereference the result unchecked, so at least one tunnel of each direction must
  // be stored whenever they are called.
  auto chosen_out = [&] { return selector.select_outbound_tunnel()->first; };
  auto chosen_in = [&] { return selector.select_inbound_tunnel()->gateway_tunnel; };
  // An id that is not in the list gives 3, the list's size, which is why the checks below compare
  // with 3.
  auto index = [](const std::vector<TunnelId>& ids, TunnelId id) {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
  };

  // The first choices fail their test together: the next choices are other, untested ones.
  const auto first_out = index(out, chosen_out()), first_in = index(in, chosen_in());
  ASSERT_LT(first_out, 3u);
  ASSERT_LT(first_in, 3u);
  selector.register_test_failure(out[first_out], in[first_in]);
  const auto second_out = index(out, chosen_out()), second_in = index(in, chosen_in());
  EXPECT_NE(second_out, first_out);
  EXPECT_NE(second_in, first_in);

  // All three failed: still a tunnel, rather than none.
  for (std::size_t i = 0; i < 3; ++i) selector.register_test_failure(out[i], in[i]);
  EXPECT_LT(index(out, chosen_out()), 3u);
  EXPECT_LT(index(in, chosen_in()), 3u);

  // A passed test wins over failed ones, whatever the map's order.
  for (std::size_t winner = 0; winner < 3; ++winner) {
    selector.register_test_success(out[winner], in[winner]);
    EXPECT_EQ(chosen_out(), out[winner]);
    EXPECT_EQ(chosen_in(), in[winner]);
    selector.register_test_failure(out[winner], in[winner]);
  }

  // An outbound tunnel whose first hop could not be reached comes after every failed test, and
  // a later failed test of it does not lift it back among them; a passed one does.
  for (std::size_t unreachable = 0; unreachable < 3; ++unreachable) {
    for (std::size_t i = 0; i < 3; ++i) {
      // The loop variable names the tunnel left out. For 0, the tunnels at index 1 and 2 are
      // marked, and 0, merely failed, is chosen; a failed test on 1 changes nothing, a passed one
      // puts 1 first.
      if (i != unreachable) selector.register_unreachable_outbound(out[i]);
    }
    EXPECT_EQ(chosen_out(), out[unreachable]);
    selector.register_test_failure(out[(unreachable + 1) % 3], in[0]);
    EXPECT_EQ(chosen_out(), out[unreachable]);
    selector.register_test_success(out[(unreachable + 1) % 3], in[0]);
    EXPECT_EQ(chosen_out(), out[(unreachable + 1) % 3]);
    // This returns the passed tunnel to failed, while one still unreachable stays so. The passed
    // one, at index (unreachable + 1) % 3, is the one left unmarked in the next round, so it
    // starts that round as failed.
    for (std::size_t i = 0; i < 3; ++i) selector.register_test_failure(out[i], in[i]);
  }
  // An unknown tunnel is no tunnel to mark.
  selector.register_unreachable_outbound(TunnelId(0x7777));
  EXPECT_LT(index(out, chosen_out()), 3u);

  // A tunnel stored again under an id is a new tunnel: the old one's failure is forgotten, so
  // it is chosen over the failed ones.
  selector.remove_outbound_tunnel(out[1]);
  selector.remove_inbound_tunnel(in[1]);
  selector.add_outbound_tunnel(out[1], {f.r[3]});
  selector.add_inbound_tunnel(in[1], f.r[3], {f.r[3]});
  EXPECT_EQ(chosen_out(), out[1]);
  EXPECT_EQ(chosen_in(), in[1]);
  selector.register_test_failure(out[1], in[1]);
  // Here the tunnel is replaced without being removed first, and its failure must be dropped all
  // the same.
  selector.add_outbound_tunnel(out[1], {f.r[2]});
  selector.add_inbound_tunnel(in[1], f.r[2], {f.r[2]});
  EXPECT_EQ(chosen_out(), out[1]);
  EXPECT_EQ(chosen_in(), in[1]);
}

TEST(TunnelSets, BuildsBorrowATestedTunnelFirst) {
  {
    Fixture f;
    check_tunnel_preference(f, f.exploratory);
  }
  {
    Fixture f;
    auto client = Client::create(f.exploratory, TestHandle{1});
    check_tunnel_preference(f, client);
  }
}

template <class Selector>
void check_test_results(Fixture& f, Selector& selector) {
  auto successes = [&](std::size_t i) { return f.storage.get_profile(f.r[i])->num_test_successes; };
  auto failures = [&](std::size_t i) { return f.storage.get_profile(f.r[i])->num_test_failures; };
  selector.add_outbound_tunnel(TunnelId(1), {f.r[0], f.r[1]});
  selector.add_inbound_tunnel(TunnelId(2), f.r[1], {f.r[1], f.r[2]});
  CaptureLogs logs;

  selector.register_test_success(TunnelId(1), TunnelId(2));
  EXPECT_EQ(successes(0), 1u);
  EXPECT_EQ(successes(1), 2u);  // a hop of both tunnels counts twice
  EXPECT_EQ(successes(2), 1u);
  EXPECT_TRUE(logs.events().empty());

  // One unknown tunnel does not stop the other from counting: routers 1 and 2 of the inbound
  // tunnel each get a failure, while router 0 gets none.
  selector.register_test_failure(TunnelId(9), TunnelId(2));
  EXPECT_EQ(failures(0), 0u);
  EXPECT_EQ(failures(1), 1u);
  EXPECT_EQ(failures(2), 1u);
  auto warn = logs.find("cannot register tunnel test failure, outbound tunnel doesn't exist");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->field("outbound"), "9");

  selector.register_test_success(TunnelId(1), TunnelId(9));
  EXPECT_EQ(successes(0), 2u);
  EXPECT_EQ(successes(2), 1u);
  ASSERT_TRUE(logs.contains("cannot register tunnel test success, inbound tunnel doesn't exist"));
  EXPECT_EQ(logs.find("cannot register tunnel test success, inbound tunnel doesn't exist")->field("inbound"), "9");

  selector.register_test_success(TunnelId(9), TunnelId(8));
  EXPECT_TRUE(logs.contains("cannot register tunnel test succeeded, outbound tunnel doesn't exist"));
  selector.register_test_failure(TunnelId(1), TunnelId(8));
  EXPECT_TRUE(logs.contains("cannot register tunnel test failure, inbound tunnel doesn't exist"));
  EXPECT_EQ(failures(0), 1u);
}

TEST(TunnelSets, TestResultsCountOnEveryHopOfThePair) {
  {
    Fixture f;
    check_test_results(f, f.exploratory);
  }
  {
    Fixture f;
    auto client = Client::create(f.exploratory, TestHandle{1});
    // The client counts only its own pool's tunnels.
    f.exploratory.add_outbound_tunnel(TunnelId(9), {f.r[3]});
    check_test_results(f, client);
    // The check registers a failure for outbound id 9, which exists in the exploratory pool. A
    // client that looked there would charge router 3.
    EXPECT_EQ(f.storage.get_profile(f.r[3])->num_test_failures, 0u);
  }
}

}  // namespace
