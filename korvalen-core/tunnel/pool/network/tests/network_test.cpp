// Whole routers on the simulated runtime in secure mode: public-style addresses over many /16s
// (some holding two or three routers), 5-50 ms jittered links, three floodfills and a few late
// routers that know only the floodfills. Their pools build, test and renew tunnels through each
// other's transit managers, a killed router drops out of every tunnel, a router that takes no
// transit tunnels stops being asked, and two client pools carry a message between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/netdb/netdb.hpp"
#include "korvalen-core/tunnel/metrics.hpp"
#include "korvalen-core/tunnel/pool/network/tests/pool_owner.hpp"
#include "korvalen-core/tunnel/pool/network/tests/sim_network.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::tunnel::pool::network::testing {
namespace {

using namespace std::chrono_literals;
using R = SimNetwork::R;
namespace m = tunnel::metrics;

struct Scenario {
  std::size_t routers;
  std::size_t late;
  std::size_t shared;  // routers added to /16s that already hold one
  std::chrono::seconds hold;  // how long the counts must hold after the first 90 s
  // Whether the router without transit tunnels must go unasked for the last 5 minutes; in the
  // small network the late routers and profile expiry still reach it now and then.
  bool no_transit_settles;
};

// The indices, by role: floodfills first, the late ones last; the rest ordinary routers.
struct Roles {
  std::vector<std::size_t> early, late;
  std::size_t victim = 0;       // killed as by SIGKILL
  std::size_t no_transit = 0;   // max_tunnels 0
  std::size_t client_a = 0, client_b = 0;
};

Roles roles_of(const SimNetwork& net) {
  Roles r;
  for (std::size_t i = 0; i < net.size(); ++i) (net.plan(i).late ? r.late : r.early).push_back(i);
  // Ordinary early routers from the back: the victim, the one without transit, two clients.
  std::vector<std::size_t> plain;
  for (auto i : r.early)
    if (!net.plan(i).floodfill) plain.push_back(i);
  r.victim = plain.at(plain.size() - 1);
  r.no_transit = plain.at(plain.size() - 2);
  r.client_a = plain.at(0);
  r.client_b = plain.at(1);
  return r;
}

std::vector<NodePlan> plans_for(const Scenario& s) {
  auto plans = spread_nodes(s.routers, 3, s.late, s.shared);
  // The router that takes no transit tunnels: the second-to-last early ordinary router.
  std::size_t early_plain_seen = 0;
  for (std::size_t i = plans.size(); i-- > 0;) {
    if (plans[i].late || plans[i].floodfill) continue;
    if (++early_plain_seen == 2) {
      plans[i].max_transit_tunnels = 0;
      break;
    }
  }
  return plans;
}

std::uint64_t sum_counter(SimNetwork& net, const std::vector<std::size_t>& who, std::string_view name) {
  std::uint64_t total = 0;
  for (auto i : who) total += net.counter(i, name);
  return total;
}

// Routers among `who` with fewer than 3 inbound or 3 outbound tunnels, as "index: in/out".
std::string below_three(SimNetwork& net, const std::vector<std::size_t>& who) {
  std::string low;
  for (auto i : who) {
    const auto in = net.gauge(i, m::kInboundTunnelCount), out = net.gauge(i, m::kOutboundTunnelCount);
    if (in < 3 || out < 3) low += std::to_string(i) + ": " + std::to_string(int(in)) + "/" + std::to_string(int(out)) + " ";
  }
  return low;
}

// Every live exploratory tunnel of every running router, as "router: what is wrong" for each one
// that repeats a hop, runs through its own router or has two hops in one /16.
std::string bad_tunnels(SimNetwork& net) {
  std::string bad;
  for (std::size_t i = 0; i < net.size(); ++i) {
    if (!net.running(i)) continue;
    for (const auto& tunnel : net.router(i).exploratory_selector().live_tunnels()) {
      // Exploratory tunnels have two hops; a hop set holds each router once.
      if (tunnel.hops.size() != 2) bad += std::to_string(i) + ": repeated hop ";
      if (tunnel.hops.contains(net.router_id(i))) bad += std::to_string(i) + ": own router ";
      std::set<std::pair<std::uint8_t, std::uint8_t>> subnets;
      for (const auto& hop : tunnel.hops) {
        auto index = net.index_of(hop);
        if (!index) continue;
        const auto octets = net.plan(*index).ip.v4_octets();
        if (!subnets.insert({octets[0], octets[1]}).second) bad += std::to_string(i) + ": shared /16 ";
      }
    }
  }
  return bad;
}

// How many of the survivors' profiles hold the router as failing.
std::size_t failing_at(SimNetwork& net, const std::vector<std::size_t>& survivors, std::size_t router) {
  std::size_t n = 0;
  for (auto i : survivors) {
    auto profile = net.router(i).profile_storage().get_profile(net.router_id(router));
    n += profile && profile->is_failing<R>();
  }
  return n;
}

// Every database lookup the floodfills take while it lives: who handed it over and where the
// answer goes.
class SeenLookups {
 public:
  struct Seen {
    primitives::RouterId sender;  // the floodfill itself when the lookup left a tunnel ending there
    i2np::database::LookupReplyType reply;
    // Whether the sender had live exploratory tunnels both ways then; without them a router
    // asks directly.
    bool sender_had_tunnels;
    primitives::RouterId floodfill;
    i2np::database::LookupType kind;
    korvalen_base::task::Duration at;  // since the simulation started
  };
  using NetDb = netdb::NetDb<R>;

  explicit SeenLookups(SimNetwork& net) {
    NetDb::lookup_observer_for_tests = [this, &net](const primitives::RouterId& floodfill,
                                              const std::optional<primitives::RouterId>& sender,
                                              const i2np::database::DatabaseLookup& lookup) {
      const auto from = sender.value_or(floodfill);
      seen_.push_back(Seen{from, lookup.reply, has_tunnels_both_ways(net, from), floodfill, lookup.lookup,
                           net.sim.now().since_start()});
    };
  }
  ~SeenLookups() { NetDb::lookup_observer_for_tests = nullptr; }
  SeenLookups(const SeenLookups&) = delete;
  SeenLookups& operator=(const SeenLookups&) = delete;

  // Notes the gateways of the routers' inbound exploratory tunnels, so that a lookup answered
  // through one of them is known to be theirs.
  void note_inbound_tunnels(SimNetwork& net, const std::vector<std::size_t>& who) {
    for (auto i : who) {
      for (const auto& tunnel : net.router(i).exploratory_selector().live_tunnels()) {
        if (tunnel.inbound) reply_tunnels_[tunnel.id] = {i, tunnel.hops};
      }
    }
  }

  // Which of `who` asked, if one did: by the router a direct answer goes to, or by one of its
  // inbound tunnels. A reply tunnel whose gateway is one of `who` says nothing of the asker: any
  // router's inbound tunnel may start there.
  std::optional<std::size_t> asker(SimNetwork& net, const std::vector<std::size_t>& who, const Seen& lookup) const {
    const auto& to = lookup.reply.router_id();
    if (const auto* tunnel = std::get_if<i2np::database::LookupReplyType::Tunnel>(&lookup.reply.value)) {
      auto it = reply_tunnels_.find(tunnel->tunnel_id);
      if (it != reply_tunnels_.end() && it->second.second.contains(to)) return it->second.first;
      return std::nullopt;
    }
    for (auto i : who)
      if (net.router_id(i) == to) return i;
    return std::nullopt;
  }

  const std::vector<Seen>& seen() const noexcept { return seen_; }

 private:
  static bool has_tunnels_both_ways(SimNetwork& net, const primitives::RouterId& router) {
    auto index = net.index_of(router);
    if (!index || !net.running(*index)) return false;
    bool in = false, out = false;
    for (const auto& tunnel : net.router(*index).exploratory_selector().live_tunnels()) (tunnel.inbound ? in : out) = true;
    return in && out;
  }

  std::vector<Seen> seen_;
  std::map<ids::TunnelId, std::pair<std::size_t, selector::HopSet>> reply_tunnels_;
};

void run_network(const Scenario& s, std::uint64_t seed) {
  SimNetwork net(plans_for(s), seed);
  SeenLookups lookups(net);
  net.jitter_links(seed);
  const auto roles = roles_of(net);
  auto survivors = roles.early;
  std::erase(survivors, roles.victim);

  net.start_all_early();
  for (auto i : roles.early) ASSERT_TRUE(net.running(i)) << "router " << i;

  // Check 1 at 90 s: every early router has 3 inbound and 3 outbound tunnels and a passed test.
  net.sim.run_for(90s);
  EXPECT_EQ(below_three(net, roles.early), "") << "at 90 s";
  for (auto i : roles.early) EXPECT_GE(net.counter(i, m::kTunnelTestSuccessCount), 1u) << "router " << i;

  // The late routers know only the floodfills; the two client pools start through the
  // exploratory tunnels that exist by now.
  net.start_late();
  std::optional<PoolOwner> a, b;
  {
    // Their first builds go through the exploratory tunnels: replies to an exploratory inbound
    // tunnel, requests out through an exploratory outbound tunnel, never a zero-hop tunnel.
    korvalen_base::log::CaptureLogs logs;
    a.emplace(net, roles.client_a, TunnelPoolConfig{"client-a", 2, 2, 2, 2});
    b.emplace(net, roles.client_b, TunnelPoolConfig{"client-b", 2, 2, 2, 2});
    ASSERT_TRUE(a->created() && b->created());
    net.sim.run_for(5s);
    std::map<std::string, std::size_t> client_builds;
    for (const auto& e : logs.events()) {
      const auto name = e.field("name").value_or("");
      if (name.rfind("client-", 0) == 0 && e.target == "korvalen::tunnel::pool") ++client_builds[e.message];
    }
    EXPECT_GE(client_builds["build outbound tunnel via existing inbound tunnel"], 4u);
    EXPECT_GE(client_builds["send tunnel build request to local outbound tunnel"], 4u);
    EXPECT_EQ(client_builds["build outbound tunnel via 0-hop tunnel"], 0u);
    EXPECT_EQ(client_builds["no outbound tunnel available, send build request to router"], 0u);
  }

  // A garlic message from one client pool through its outbound tunnel to the other's inbound
  // gateway arrives as the owner's message: no listener or tag claims it.
  net.sim.run_for(25s);
  ASSERT_GE(a->seen().outbound.size(), 1u);
  ASSERT_GE(b->seen().leases.size(), 1u);
  std::vector<std::uint8_t> garlic{0, 0, 0, 28};
  for (std::uint8_t i = 0; i < 28; ++i) garlic.push_back(static_cast<std::uint8_t>(0xa0 + i));
  i2np::Message note{i2np::MessageType::Garlic, 0x5eed, R::time_since_epoch() + 60s, garlic};
  ASSERT_TRUE(a->send_to(b->seen().leases.back(), i2np::Message::serialize_standard(note).value()));
  net.sim.run_for(15s);
  ASSERT_EQ(b->seen().messages.size(), 1u);
  EXPECT_EQ(b->seen().messages.front().message_type, i2np::MessageType::Garlic);
  EXPECT_EQ(b->seen().messages.front().payload, note.payload);

  // Then the victim is killed.
  const auto failures_before_kill = sum_counter(net, survivors, m::kTunnelBuildFailureCount);
  net.kill(roles.victim);
  const auto killed_at = net.sim.now().since_start();
  // Its tasks stopped with it: nothing it owned counts on.
  const auto victim_metrics = net.host(roles.victim).metrics().render_prometheus();

  // Counts hold for the rest of the run, sampled every 5 s; the late routers join in.
  std::string first_drop;
  bool late_ready = false;
  const auto until = 90s + s.hold;
  std::optional<std::uint64_t> no_transit_asked;  // its refusals 5 minutes before the end
  std::string first_bad_tunnel;
  std::size_t victim_failing = 0;  // most survivors that held the victim failing at once
  while (net.sim.now().since_start() < until) {
    net.sim.run_for(5s);
    if (first_bad_tunnel.empty()) first_bad_tunnel = bad_tunnels(net);
    victim_failing = std::max(victim_failing, failing_at(net, survivors, roles.victim));
    if (!no_transit_asked && net.sim.now().since_start() >= until - 5min) {
      no_transit_asked = net.counter(roles.no_transit, m::kTransitTunnelsRejectedCount);
    }
    if (first_drop.empty()) {
      auto low = below_three(net, survivors);
      if (!low.empty()) first_drop = std::to_string(net.sim.now().since_start() / 1s) + " s: " + low;
    }
    late_ready = late_ready || below_three(net, roles.late).empty();
    lookups.note_inbound_tunnels(net, roles.late);
  }
  EXPECT_EQ(first_drop, "") << "a survivor fell below 3/3 tunnels";
  EXPECT_EQ(first_bad_tunnel, "");
  // The killed router turned failing, and 11 minutes on no tunnel of any pool runs through it.
  EXPECT_GE(victim_failing, 1u);
  for (auto i : survivors) {
    EXPECT_EQ(net.router(i).exploratory_selector().usage().usage(net.router_id(roles.victim)), 0u) << "router " << i;
  }
  // The late routers were given the three floodfills only; exploration named others to them.
  for (auto i : roles.late) {
    std::size_t known = 0;
    for (auto j : roles.early) known += net.router(i).profile_storage().get_router(net.router_id(j)).has_value();
    EXPECT_GT(known, 3u) << "late router " << i;
  }
  EXPECT_TRUE(late_ready) << "late routers: " << below_three(net, roles.late);
  // The floodfills got the late routers' lookups from outbound endpoints; a late router handed
  // its own lookup to a floodfill only while it lacked exploratory tunnels.
  std::map<std::size_t, std::size_t> from_endpoints, direct_with_tunnels;
  for (const auto& lookup : lookups.seen()) {
    auto asker = lookups.asker(net, roles.late, lookup);
    if (!asker) continue;
    if (lookup.sender != net.router_id(*asker)) {
      ++from_endpoints[*asker];
    } else if (lookup.sender_had_tunnels) {
      ++direct_with_tunnels[*asker];
    }
  }
  for (auto i : roles.late) {
    EXPECT_EQ(direct_with_tunnels[i], 0u) << "late router " << i << " asked a floodfill directly while it had tunnels";
    EXPECT_GE(from_endpoints[i], 1u) << "late router " << i;
  }

  EXPECT_EQ(net.host(roles.victim).metrics().render_prometheus(), victim_metrics);

  // Client pools shut down at their owner's request and confirm it.
  std::map<std::size_t, std::pair<double, double>> left;  // router -> the gauges less the client pool's tunnels
  for (auto [i, owner] : {std::pair{roles.client_a, &*a}, std::pair{roles.client_b, &*b}}) {
    left[i] = {net.gauge(i, m::kInboundTunnelCount) - static_cast<double>(owner->seen().leases.size()),
               net.gauge(i, m::kOutboundTunnelCount) - static_cast<double>(owner->seen().outbound.size())};
  }
  for (auto* owner : {&*a, &*b}) owner->shutdown();
  net.sim.run_for(1s);
  EXPECT_TRUE(a->seen().shut_down && b->seen().shut_down);
  // Their tunnels left the router's gauges with them.
  for (const auto& [i, gauges] : left) {
    EXPECT_EQ(net.gauge(i, m::kInboundTunnelCount), gauges.first) << "router " << i;
    EXPECT_EQ(net.gauge(i, m::kOutboundTunnelCount), gauges.second) << "router " << i;
  }
  // Their tunnels left the router-wide statistics: what is counted is the exploratory pool's.
  for (auto i : {roles.client_a, roles.client_b}) {
    const auto& selector = net.router(i).exploratory_selector();
    EXPECT_EQ(selector.usage().num_tunnels(), selector.live_tunnels().size()) << "router " << i;
  }

  // The kill raised build failures on the survivors.
  EXPECT_GT(sum_counter(net, survivors, m::kTunnelBuildFailureCount), failures_before_kill);
  EXPECT_GE(net.sim.now().since_start() - killed_at, 11min);

  // The router that takes no transit tunnels was asked, refused, and was asked no more: each
  // refusal leaves it failing in the asker's profiles.
  EXPECT_GE(no_transit_asked.value_or(0), 1u);
  if (s.no_transit_settles) {
    EXPECT_EQ(net.counter(roles.no_transit, m::kTransitTunnelsRejectedCount), no_transit_asked.value_or(0))
        << "asked again in the last 5 minutes";
  }
  EXPECT_EQ(net.counter(roles.no_transit, m::kTransitTunnelsAcceptedCount), 0u);
}

// The small form, light enough for the sanitizer build: twenty routers leave few candidates in
// secure mode, so builds that borrowed a broken tunnel for their reply or request would soon
// leave every candidate failing and the pool at 0/0 when its first tunnels expire.
TEST(PoolNetwork, TwentyRoutersBuildTestAndRenewTunnelsThroughEachOther) {
  run_network({20, 2, 3, 12min, false}, 45);
}

TEST(PoolNetwork, ThirtyRoutersBuildTestAndRenewTunnelsThroughEachOther) {
  run_network({30, 2, 3, 12min, false}, 41);
}

TEST(PoolNetwork, FiftyRoutersOverManySubnetsKeepTheirTunnelsForTwentyFiveMinutes) {
  run_network({50, 3, 10, 25min, true}, 42);
}

// A run of ten routers, two of them floodfills, up to the first exploration of the one that
// starts late knowing only the floodfills, and 10 s beyond it.
struct FirstExploration {
  bool through_tunnels = false;         // it asked for its answer through one of its tunnels
  bool reply_gateway_is_floodfill = false;
  bool knew_only_floodfills = false;    // before it explored
  std::size_t router_lookups = 0;       // then asked of the same floodfill for the routers named
  std::size_t learned = 0;              // routers beyond the floodfills it holds at the end
};

std::optional<FirstExploration> first_exploration(std::uint64_t seed) {
  SimNetwork net(spread_nodes(10, 2, 1, 0), seed);
  SeenLookups lookups(net);
  net.jitter_links(seed);
  const std::vector<std::size_t> late{net.size() - 1};
  auto learned = [&] {
    std::size_t n = 0;
    for (std::size_t j = 2; j < late.front(); ++j)
      n += net.router(late.front()).profile_storage().get_router(net.router_id(j)).has_value();
    return n;
  };
  net.start_all_early();
  net.sim.run_for(90s);
  net.start_late();

  // It comes one exploration interval (at most 339 s) after the start.
  std::optional<SeenLookups::Seen> exploration;
  std::size_t learned_before = 0;
  for (int second = 0; second < 400 && !exploration; ++second) {
    learned_before = learned();
    net.sim.run_for(1s);
    lookups.note_inbound_tunnels(net, late);
    for (const auto& seen : lookups.seen()) {
      if (seen.kind == i2np::database::LookupType::Exploration && lookups.asker(net, late, seen)) {
        exploration = seen;
        break;
      }
    }
  }
  if (!exploration) return std::nullopt;
  FirstExploration first;
  const auto* reply = std::get_if<i2np::database::LookupReplyType::Tunnel>(&exploration->reply.value);
  first.through_tunnels = reply != nullptr;
  first.reply_gateway_is_floodfill = reply && reply->router_id == exploration->floodfill;
  first.knew_only_floodfills = learned_before == 0;
  net.sim.run_for(10s);
  for (const auto& seen : lookups.seen()) {
    first.router_lookups += seen.kind == i2np::database::LookupType::Router && seen.at >= exploration->at &&
                            seen.floodfill == exploration->floodfill && lookups.asker(net, late, seen).has_value();
  }
  first.learned = learned();
  return first;
}

// A router that starts knowing only two floodfills builds every exploratory tunnel through both
// of them, so the reply tunnel of its exploration often starts at the floodfill it asks. That
// floodfill has no session to itself: its answer must leave through one of its own outbound
// tunnels and come back into the gateway it is. Lost there, the router learns nothing from the
// exploration, and one that draws only such explorations never learns the network. Each case
// takes the first seed whose first exploration shows it.
TEST(PoolNetwork, LateRouterLearnsRoutersFromItsFirstExploration) {
  struct Case {
    const char* name;
    bool reply_gateway_is_floodfill;
  };
  const Case cases[] = {
      {"reply tunnel starts at the floodfill asked", true},
      {"reply tunnel starts at the other floodfill", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool shown = false;
    for (std::uint64_t seed = 1; seed <= 12 && !shown; ++seed) {
      const auto first = first_exploration(seed);
      ASSERT_TRUE(first) << "no exploration by the late router, seed " << seed;
      if (!first->through_tunnels || !first->knew_only_floodfills ||
          first->reply_gateway_is_floodfill != c.reply_gateway_is_floodfill) {
        continue;
      }
      shown = true;
      // The answer named routers it did not know: it asks the same floodfill for them, through
      // its tunnels, and stores what comes back.
      EXPECT_GE(first->router_lookups, 1u) << "seed " << seed;
      EXPECT_GE(first->learned, 1u) << "seed " << seed;
    }
    EXPECT_TRUE(shown) << "no seed gave the case";
  }
}

// What one run of twelve routers shows over three minutes: every router's tunnel counts every
// 5 s, then every host's metrics. Written to the file named by KORVALEN_TRACE_OUT for the seed
// in KORVALEN_TRACE_SEED; skipped unless asked for, as a child process of the test below.
TEST(PoolNetworkTrace, WritesTheTraceOfOneSeed) {
  const char* out = std::getenv("KORVALEN_TRACE_OUT");
  if (out == nullptr) GTEST_SKIP() << "run by PoolNetwork.OneSeedGivesOneTrace";
  const std::uint64_t seed = std::strtoull(std::getenv("KORVALEN_TRACE_SEED"), nullptr, 10);
  SimNetwork net(plans_for({12, 0, 2, 3min, false}), seed);
  net.jitter_links(seed);
  net.start_all_early();
  std::ostringstream trace;
  for (int t = 5; t <= 180; t += 5) {
    net.sim.run_for(5s);
    trace << t << ":";
    for (std::size_t i = 0; i < net.size(); ++i) {
      trace << " " << net.gauge(i, m::kInboundTunnelCount) << "/" << net.gauge(i, m::kOutboundTunnelCount) << "/"
            << net.counter(i, m::kTunnelBuildSuccessCount) << "/" << net.counter(i, m::kTunnelTestSuccessCount);
    }
    trace << "\n";
  }
  for (std::size_t i = 0; i < net.size(); ++i) trace << net.host(i).metrics().render_prometheus();
  std::ofstream(out) << trace.str();
}

std::string trace_of(std::uint64_t seed, const std::string& name) {
  const auto path = ::testing::TempDir() + name;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto command = "KORVALEN_TRACE_OUT='" + path + "' KORVALEN_TRACE_SEED=" + std::to_string(seed) + " '" + self +
                       "' --gtest_filter=PoolNetworkTrace.* > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// Every random choice of a run comes from the simulation's seed: two processes with one seed
// write the same trace, another seed a different one.
TEST(PoolNetwork, OneSeedGivesOneTrace) {
  const auto first = trace_of(7, "pool_trace_first");
  const auto second = trace_of(7, "pool_trace_second");
  const auto other = trace_of(8, "pool_trace_other");
  ASSERT_NE(first.find("180:"), std::string::npos) << first;
  EXPECT_TRUE(first == second) << "the traces of one seed differ";
  EXPECT_NE(first, other);
}

}  // namespace
}  // namespace korvalen_core::tunnel::pool::network::testing
