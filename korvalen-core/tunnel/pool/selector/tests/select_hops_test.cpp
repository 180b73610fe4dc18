/*
 * Checks which routers the exploratory and client selectors pick as hops, using a simulated
 * profile storage whose routers have chosen addresses and buckets. World fills the storage, turns
 * returned hops back into router ids and checks what a hop list must satisfy, while run_cases
 * drives tables of cases through both selectors under several seeds. The single tests then look at
 * bucket order, the usage limit, excluded routers, selection counts and subnet keys. A client is
 * created from an exploratory selector and shares its tunnel counts, which the usage test relies
 * on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvalen-core/tunnel/pool/selector/client_selector.hpp"
#include "korvalen-core/tunnel/pool/selector/exploratory_selector.hpp"
#include "korvalen-core/tunnel/pool/selector/tests/selector_routers.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel::pool::selector;
using namespace korvalen_core::tunnel::pool::selector::testing;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using primitives::RouterId;

struct TestHandle {
  int pool = 0;
};
using Exploratory = ExploratorySelector<SimRuntime, TestHandle>;
using Client = ClientSelector<SimRuntime, TestHandle>;

// The /16 is decided by a and b alone, so at(10, 1, 1) and at(10, 1, 2) are different addresses in
// one subnet, while two calls with equal arguments give the very same address.
Octets at(std::uint8_t a, std::uint8_t b, std::uint8_t c = 1) { return {a, b, c, 7}; }

RouterPlan v4(Place place, Octets ntcp2) { return RouterPlan{place, ntcp2, std::nullopt, false}; }
RouterPlan two_subnets(Place place, Octets ntcp2, Octets ssu2) { return RouterPlan{place, ntcp2, ssu2, false}; }
RouterPlan v6(Place place) { return RouterPlan{place, std::nullopt, std::nullopt, true}; }

// A storage with routers, the ids of the hops a selection returned, and the rules every hop list
// must keep.
struct World {
  explicit World(std::uint64_t seed) : sim(seed) {}
  Simulation sim;
  Storage storage = Storage::create({}, {});
  std::vector<RouterId> ids;

  void add(const std::vector<RouterPlan>& plans) {
    auto more = fill(storage, plans);
    ids.insert(ids.end(), more.begin(), more.end());
  }

  std::vector<RouterId> routers_of(const std::vector<Hop>& hops) const {
    std::vector<RouterId> out;
    for (const auto& hop : hops) {
      // A hop carries a hash and a static key but no router id, so it is found by comparing its
      // hash with that of each router in ids. The info is dereferenced unchecked, so all of these
      // routers must still be in the storage.
      for (const auto& id : ids) {
        auto info = storage.get_router(id);
        if (std::equal(hop.router_hash.begin(), hop.router_hash.end(), info->identity.hash().begin())) {
          EXPECT_EQ(hop.static_key, info->identity.static_key());
          out.push_back(id);
        }
      }
    }
    EXPECT_EQ(out.size(), hops.size()) << "every hop is a stored router";
    return out;
  }

  void expect_sound(const std::vector<RouterId>& routers, bool subnet_diverse, const RouterId* local) const {
    std::set<std::string> distinct;
    std::set<SubnetKey> subnets;
    for (const auto& id : routers) {
      EXPECT_TRUE(distinct.insert(id.text()).second) << "router repeated";
      if (local != nullptr) {
        EXPECT_NE(id, *local);
      }
      if (!subnet_diverse) continue;
      auto keys = subnet_keys(*storage.get_router(id));
      EXPECT_FALSE(keys.empty());
      // The router's own keys are reduced to a set first: one with two different addresses in 10.1
      // yields 0x0a01 twice and would otherwise clash with itself.
      for (auto key : std::set<SubnetKey>(keys.begin(), keys.end()))
        EXPECT_TRUE(subnets.insert(key).second) << "two hops share a /16";
    }
  }
};

struct SelectionCase {
  std::string name;
  std::vector<RouterPlan> routers;
  std::size_t num_hops;
  std::optional<std::size_t> hops;  // none: no selection
};

void run_cases(const std::vector<SelectionCase>& cases, bool insecure) {
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      World world(seed);
      world.add(c.routers);
      auto local = primitives::RouterInfo(make_router_info(v4(Place::Standard, at(99, 99)))).identity.id();
      auto exploratory = Exploratory::create(world.storage, TestHandle{0}, insecure, local);
      auto client = Client::create(exploratory, TestHandle{1});
      for (int which = 0; which < 2; ++which) {
        auto hops = which == 0 ? exploratory.select_hops(c.num_hops) : client.select_hops(c.num_hops);
        // This has to be an ASSERT: if hops came back where none are expected, the dereference of
        // c.hops below would read an empty optional. A failure ends run_cases, so the later cases
        // are not run.
        ASSERT_EQ(hops.has_value(), c.hops.has_value()) << (which == 0 ? "exploratory" : "client");
        if (!hops) continue;
        EXPECT_EQ(hops->size(), *c.hops);
        world.expect_sound(world.routers_of(*hops), !insecure, &local);
      }
    }
  }
}

TEST(SelectHops, SubnetDiverseSelection) {
  std::vector<RouterPlan> one_subnet;
  for (std::uint8_t i = 1; i <= 5; ++i) one_subnet.push_back(v4(Place::Standard, at(10, 1, i)));
  auto plus_two = one_subnet;
  plus_two.push_back(v4(Place::Rest, at(10, 2)));
  plus_two.push_back(v4(Place::Fast, at(10, 3)));
  // The first router holds 10.1 and 10.2, the second 10.2, the third 10.3. Either of the first two
  // can go with the third but not with each other, so two hops is the most and three must fail.
  // Adding 10.4 below makes three possible.
  const std::vector<RouterPlan> straddling{two_subnets(Place::Standard, at(10, 1), at(10, 2)),
                                           v4(Place::Standard, at(10, 2, 9)), v4(Place::Standard, at(10, 3))};
  auto straddling_plus_one = straddling;
  straddling_plus_one.push_back(v4(Place::Standard, at(10, 4)));
  const std::vector<RouterPlan> mostly_v6{v6(Place::Standard), v6(Place::Fast), v6(Place::Rest),
                                          v4(Place::Standard, at(10, 1)), v4(Place::Rest, at(10, 2))};
  // An expected 0 means that an empty hop list is returned, while nullopt means no selection at
  // all. In the plus_two case the 10.1 routers supply one hop, so 10.2 from the rest bucket and
  // 10.3 from the fast one must supply the other two.
  run_cases({{"empty storage", {}, 1, std::nullopt},
             {"no hops wanted", plus_two, 0, 0},
             {"five routers of one /16 give one hop", one_subnet, 3, std::nullopt},
             {"the other hops come from later buckets", plus_two, 3, 3},
             {"a router in two /16s never sits beside a router of either", straddling, 3, std::nullopt},
             {"a fourth /16 completes it", straddling_plus_one, 3, 3},
             {"IPv6-only routers are never chosen", mostly_v6, 3, std::nullopt},
             {"exactly enough subnets in the first bucket", {v4(Place::Standard, at(1, 1)), v4(Place::Standard, at(1, 2))},
              2, 2}},
            false);
}

TEST(SelectHops, InsecureSelection) {
  const std::vector<RouterPlan> v6_only{v6(Place::Standard), v6(Place::Fast), v6(Place::Rest)};
  const std::vector<RouterPlan> one_subnet{v4(Place::Standard, at(10, 1, 1)), v4(Place::Fast, at(10, 1, 2)),
                                           v4(Place::Rest, at(10, 1, 3))};
  const std::vector<RouterPlan> two{v4(Place::Standard, at(10, 1, 1)), v4(Place::Standard, at(10, 1, 2))};
  run_cases({{"empty storage", {}, 1, std::nullopt},
             {"no hops wanted", two, 0, 0},
             {"IPv6-only routers are chosen", v6_only, 3, 3},
             {"one /16 is enough", one_subnet, 3, 3},
             {"no router twice, though every bucket offers them again", two, 3, std::nullopt}},
            true);
}

TEST(SelectHops, FirstBucketDependsOnTheSelector) {
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "insecure" : "subnet diverse");
    World world(3);
    // All six routers lie in different /16s, so the subnet rule excludes none and both modes must
    // give the same split between buckets.
    world.add({v4(Place::Standard, at(1, 1)), v4(Place::Standard, at(1, 2)), v4(Place::Standard, at(1, 3))});
    world.add({v4(Place::Fast, at(2, 1)), v4(Place::Fast, at(2, 2)), v4(Place::Fast, at(2, 3))});
    ASSERT_EQ(world.storage.tables().sizes().fast, 3u);
    ASSERT_EQ(world.storage.tables().sizes().standard, 3u);
    auto exploratory = Exploratory::create(world.storage, TestHandle{}, insecure, world.ids[0]);
    auto client = Client::create(exploratory, TestHandle{});
    // The local router is one of the standard ones: the exploratory pool must fill its third
    // hop from the fast bucket, the client pool never needs to.
    auto explored = world.routers_of(*exploratory.select_hops(3));
    auto from_fast = std::count_if(explored.begin(), explored.end(), [&](const RouterId& id) {
      return world.storage.tables().in_bucket(profile::Bucket::Fast, id);
    });
    EXPECT_EQ(from_fast, 1);
    for (const auto& id : world.routers_of(*client.select_hops(3)))
      EXPECT_TRUE(world.storage.tables().in_bucket(profile::Bucket::Fast, id));
  }
}

TEST(SelectHops, UsageLimitCountsEveryPoolsTunnels) {
  struct Case {
    std::size_t tunnels;
    std::size_t with_router;
    bool insecure;
    bool admitted;
  };
  // The one stored router is the sole candidate, so a selection succeeds exactly when the usage
  // limit admits it. One tunnel of four passes and one of three does not; with no tunnels there is
  // no share to limit, and insecure mode ignores the limit.
  for (const auto& c : std::vector<Case>{{0, 0, false, true},
                                         {3, 1, false, false},
                                         {4, 1, false, true},
                                         {3, 3, false, false},
                                         {3, 1, true, true}}) {
    SCOPED_TRACE(std::to_string(c.tunnels) + "/" + std::to_string(c.with_router));
    World world(5);
    world.add({v4(Place::Standard, at(10, 1))});
    auto other = make_router_info(v4(Place::Standard, at(10, 9))).identity.id();
    auto exploratory = Exploratory::create(world.storage, TestHandle{}, c.insecure, other);
    auto client = Client::create(exploratory, TestHandle{});
    // Half of the tunnels in the client pool, half in the exploratory one.
    for (std::size_t i = 0; i < c.tunnels; ++i) {
      // At 3/1 the router's single tunnel is number 0 and lands in the exploratory pool, so the
      // client's own pool does not contain it. The client must still refuse the router, because
      // the limit uses the shared counts: 1 of 3, not 0 of 1.
      HopSet hops{i < c.with_router ? world.ids[0] : other};
      if (i % 2 == 0) {
        exploratory.add_outbound_tunnel(ids::TunnelId(static_cast<std::uint32_t>(i + 1)), hops);
      } else {
        client.add_inbound_tunnel(ids::TunnelId(static_cast<std::uint32_t>(i + 1)), other, hops);
      }
    }
    EXPECT_EQ(exploratory.select_hops(1).has_value(), c.admitted);
    EXPECT_EQ(client.select_hops(1).has_value(), c.admitted);
  }
}

TEST(SelectHops, LocalAndFailingRoutersAreNeverCandidates) {
  for (bool insecure : {false, true}) {
    World world(7);
    world.add({v4(Place::Standard, at(1, 1)), v4(Place::Standard, at(1, 2)), v4(Place::Rest, at(1, 3)),
               v4(Place::Fast, at(1, 4))});
    // With the local ids[0] also taken out, ids[1] and ids[2] are the candidates left. Three hops
    // must fail, and two must be exactly this pair in any order, hence the comparison as sets.
    world.storage.dial_failed(world.ids[3]);
    auto exploratory = Exploratory::create(world.storage, TestHandle{}, insecure, world.ids[0]);
    EXPECT_FALSE(exploratory.select_hops(3).has_value());
    for (int round = 0; round < 10; ++round) {
      auto chosen = world.routers_of(*exploratory.select_hops(2));
      std::set<std::string> texts;
      for (const auto& id : chosen) texts.insert(id.text());
      EXPECT_EQ(texts, (std::set<std::string>{world.ids[1].text(), world.ids[2].text()}));
    }
  }
}

TEST(SelectHops, MarksOnlyTheChosenRoutersSelected) {
  World world(9);
  world.add({v4(Place::Standard, at(1, 1)), v4(Place::Standard, at(1, 2)), v4(Place::Standard, at(1, 3))});
  auto exploratory = Exploratory::create(world.storage, TestHandle{}, false, world.ids[0]);
  auto selected = [&](const RouterId& id) { return world.storage.get_profile(id)->num_selected; };
  // The local router is excluded, so two candidates remain for three hops. Although some hops
  // could have been filled, a failed selection must leave every count at zero.
  EXPECT_FALSE(exploratory.select_hops(3).has_value());
  for (const auto& id : world.ids) EXPECT_EQ(selected(id), 0u);
  EXPECT_TRUE(exploratory.select_hops(0)->empty());
  for (const auto& id : world.ids) EXPECT_EQ(selected(id), 0u);
  auto chosen = world.routers_of(*exploratory.select_hops(1));
  ASSERT_EQ(chosen.size(), 1u);
  for (const auto& id : world.ids) EXPECT_EQ(selected(id), id == chosen[0] ? 1u : 0u);
}

TEST(SelectHops, RouterInfoGoneBeforeTheHopsAreBuiltIsSkipped) {
  World world(11);
  world.add({v4(Place::Standard, at(1, 1)), v4(Place::Standard, at(1, 2))});
  // Never stored, so the reader has no info for it. With a spare candidate the skipped one is made
  // up for and two hops come out; with just ids[0] beside it, one hop is not enough and the call
  // returns nothing.
  auto gone = make_router_info(v4(Place::Standard, at(1, 3))).identity.id();
  std::vector<RouterId> chosen;
  {
    auto reader = world.storage.reader();
    auto hops = detail::take_hops(reader, {gone, world.ids[0], world.ids[1]}, 2, true, chosen);
    ASSERT_TRUE(hops.has_value());
    EXPECT_EQ(chosen, (std::vector<RouterId>{world.ids[0], world.ids[1]}));
    chosen.clear();
    EXPECT_FALSE(detail::take_hops(reader, {gone, world.ids[0]}, 2, false, chosen).has_value());
  }
}

TEST(SubnetGrouping, KeysFromIpv4TransportAddressesOnly) {
  Simulation sim(1);
  // Keys are the first two octets, high one first: 10.1 gives 10 * 256 + 1 = 0x0a01.
  EXPECT_EQ(subnet_keys(make_router_info(two_subnets(Place::Rest, at(10, 1), at(10, 2)))),
            (std::vector<SubnetKey>{0x0a01, 0x0a02}));
  EXPECT_EQ(subnet_keys(make_router_info(two_subnets(Place::Rest, at(10, 1, 1), at(10, 1, 2)))),
            (std::vector<SubnetKey>{0x0a01, 0x0a01}));
  EXPECT_EQ(subnet_keys(make_router_info(two_subnets(Place::Rest, at(10, 1), at(10, 1)))),
            (std::vector<SubnetKey>{0x0a01}));
  EXPECT_TRUE(subnet_keys(make_router_info(v6(Place::Rest))).empty());
}

}  // namespace
