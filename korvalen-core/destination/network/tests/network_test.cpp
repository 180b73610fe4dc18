// Two local destinations on a simulated network of fifty whole routers in secure mode (three
// floodfills, public-style addresses over many /16s, jittered links), each owned as a SAM
// session owns one: a client pool from the router's tunnel manager, the destination built once
// the first tunnels are up, every lease set signed and published, the destination polled from a
// task on its router's host. Both lease sets are stored and verified, each destination looks
// the other up, and they exchange numbered 1 KiB messages both ways for twelve minutes while
// their tunnels expire and are replaced: new lease sets reach the peer in-session, the routing
// path of the sender moves, and the sessions ratchet. A seeded relay between each destination
// and its pool drops 5% of the messages each way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvalen-core/destination/network/tests/destination_owner.hpp"
#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/netdb/answers.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-base/log/filter.hpp"

namespace korvalen_core::destination::network::testing {
namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::CapturedEvent;
using korvalen_base::log::Filter;
using korvalen_base::log::Level;
using tunnel::pool::network::testing::spread_nodes;

struct Scenario {
  std::size_t routers;
  std::uint32_t messages;           // each way
  std::chrono::minutes window;      // over which they are sent
  std::uint16_t next_key_start;
  double loss;
  std::uint64_t seed;
};

// Warnings of every router, and the destinations' own lines down to DEBUG.
Filter destination_lines() {
  Filter filter(Level::Warn);
  filter.add_directive("korvalen::destination", Level::Debug);
  return filter;
}

std::size_t count_of(const std::vector<CapturedEvent>& events, std::string_view message,
                     const std::optional<DestinationId>& local = std::nullopt) {
  const auto text = local ? std::optional<std::string>(fmt::format("{}", *local)) : std::nullopt;
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const CapturedEvent& e) {
    return e.message == message && (!text || e.field("local") == text);
  }));
}

std::string ip_text(const korvalen_base::net::IpAddr& ip) { return ip.to_string(); }

// Asks floodfill `floodfill` directly, from router `prober`, for the lease set of `id`; true
// when the floodfill answered from what it stores.
bool floodfill_holds(SimNetwork& net, std::size_t prober, std::size_t floodfill, const DestinationId& id) {
  const auto key = id.to_bytes();
  std::array<std::uint8_t, 32> key_bytes{};
  std::copy_n(key.begin(), 32, key_bytes.begin());
  auto payload = i2np::database::DatabaseLookupBuilder(key_bytes, i2np::database::LookupType::LeaseSet)
                     .with_reply_type(i2np::database::LookupReplyType{
                         i2np::database::LookupReplyType::Router{net.router_id(prober)}})
                     .build();
  Filter filter(Level::Off);
  filter.add_directive("korvalen::netdb", Level::Trace);
  CaptureLogs logs(filter);
  net.on(prober, [&](Context&) {
    i2np::Message lookup{i2np::MessageType::DatabaseLookup, 0x10000 + static_cast<std::uint32_t>(floodfill),
                         R::time_since_epoch() + 10s, std::move(payload)};
    auto bytes = i2np::Message::serialize_short(std::move(lookup));
    if (bytes) (void)net.router(prober).tunnel_manager().routing_table().send_message(net.router_id(floodfill), *bytes);
  });
  net.sim.run_for(3s);
  const auto host = ip_text(net.plan(floodfill).ip);
  const auto prefix = netdb::key_prefix_text(key);
  for (const auto& e : logs.events()) {
    if (e.host == host && e.message == "lease set found from local storage" && e.field("key") == prefix) return true;
  }
  return false;
}

// The tag set ids of the established session of `local` with `remote`: send, then receive.
std::pair<std::uint16_t, std::uint16_t> tag_set_ids(DestinationOwner& local, const DestinationId& remote) {
  std::pair<std::uint16_t, std::uint16_t> ids{0, 0};
  local.inspect([&](Destination& d) {
    if (const auto* s = d.session_manager().active_session(remote)) {
      ids = {s->session.send_tag_set().tag_set_id(), s->session.receive_tag_set().tag_set_id()};
    }
  });
  return ids;
}

std::string warnings_by_text(const std::vector<CapturedEvent>& events) {
  std::map<std::string, std::size_t> by_text;
  for (const auto& e : events)
    if (e.level >= Level::Warn) {
      std::string text = e.target + ": " + e.message;
      for (const char* detail : {"name", "message_type", "error"}) {
        if (auto value = e.field(detail)) text += fmt::format(" {}={}", detail, *value);
      }
      ++by_text[text];
    }
  std::string out;
  for (const auto& [text, n] : by_text) out += "  " + std::to_string(n) + " x " + text + "\n";
  return out;
}

// `fingerprint` gets what the run did, to compare with another run of the same seed.
void run_exchange(const Scenario& s, std::string& fingerprint) {
  SimNetwork net(spread_nodes(s.routers, 3, 0, s.routers / 5), s.seed);
  net.jitter_links(s.seed);
  // Ordinary routers alone in their /16: the two clients and the one that probes the floodfills.
  const std::size_t ia = 5, ib = 17, prober = 11;
  const std::vector<std::size_t> floodfills{0, 1, 2};
  net.start_all_early();
  for (std::size_t i = 0; i < net.size(); ++i) ASSERT_TRUE(net.running(i)) << "router " << i;
  net.sim.run_for(60s);

  CaptureLogs logs(destination_lines());
  DestinationOwner a(net, ia, tunnel::pool::TunnelPoolConfig{"dest-a", 2, 2, 2, 2}, s.seed * 100 + ia, s.loss,
                     s.next_key_start);
  DestinationOwner b(net, ib, tunnel::pool::TunnelPoolConfig{"dest-b", 2, 2, 2, 2}, s.seed * 100 + ib, s.loss,
                     s.next_key_start);

  // Built once their first tunnels are up; both lease sets stored and verified.
  auto verified = [&](const DestinationOwner& o) {
    return o.built() && count_of(logs.events(), "lease set storage verified", o.id()) > 0;
  };
  for (int second = 0; second < 180 && !(verified(a) && verified(b)); ++second) net.sim.run_for(1s);
  ASSERT_TRUE(a.built() && b.built());
  ASSERT_TRUE(verified(a)) << "A's lease set not verified";
  ASSERT_TRUE(verified(b)) << "B's lease set not verified";
  const auto verified_at = net.sim.now().since_start();

  // The floodfills hold both lease sets: each answers a direct lookup from what it stores.
  for (auto f : floodfills) {
    EXPECT_TRUE(floodfill_holds(net, prober, f, a.id())) << "floodfill " << f << " lacks A's lease set";
    EXPECT_TRUE(floodfill_holds(net, prober, f, b.id())) << "floodfill " << f << " lacks B's lease set";
  }

  // B looks A up, as a session resolving a name does; A's handle looks B up.
  EXPECT_EQ(b.query_lease_set(a.id()), LeaseSetStatus::NotFound);
  b.start_traffic(Traffic{a.id(), static_cast<std::uint8_t>(ia), false, s.messages, s.window}, true);
  a.start_traffic(Traffic{b.id(), static_cast<std::uint8_t>(ib), true, s.messages, s.window}, false);
  // A handle of a destination that never published.
  std::optional<DestinationId> stranger;
  net.on(ia, [&](Context&) {
    auto signing = crypto::SigningPrivateKey::random(&R::fill_random);
    stranger = primitives::Destination::from_verifying_key(signing.public_key(), &R::fill_random).id();
  });
  a.watch_stranger(*stranger);

  const auto started = net.sim.now().since_start();
  while (net.sim.now().since_start() < started + s.window + 60s) net.sim.run_for(10s);

  const auto events = logs.events();
  const auto& ra = a.record();
  const auto& rb = b.record();
  std::size_t warnings = 0;
  for (const auto& e : events) warnings += e.level >= Level::Warn ? 1 : 0;
  fingerprint = fmt::format("arrivals {} {:x} / {} {:x}; drops {} {} {} {}; lease sets {} {} published {} {}; "
                            "captured {} lines, {} warnings; ends at {} ns",
                            ra.arrivals.size(), ra.arrival_digest, rb.arrivals.size(), rb.arrival_digest,
                            a.inbound_loss().dropped(), a.outbound_loss().dropped(), b.inbound_loss().dropped(),
                            b.outbound_loss().dropped(), ra.lease_sets_signed, rb.lease_sets_signed,
                            ra.last_published, rb.last_published, events.size(), warnings,
                            net.sim.now().since_start().count());
  std::cout << "verified after " << std::chrono::duration_cast<std::chrono::seconds>(verified_at).count()
            << " s; A sent " << ra.sent << ", B sent " << rb.sent << "; at B " << rb.arrivals.size() << ", at A "
            << ra.arrivals.size() << "\n"
            << "relay drops in/out: A " << a.inbound_loss().dropped() << "/" << a.inbound_loss().seen() << " "
            << a.outbound_loss().dropped() << "/" << a.outbound_loss().seen() << ", B " << b.inbound_loss().dropped()
            << "/" << b.inbound_loss().seen() << " " << b.outbound_loss().dropped() << "/"
            << b.outbound_loss().seen() << "\n"
            << "lease sets signed A " << ra.lease_sets_signed << " B " << rb.lease_sets_signed << "; verified A "
            << count_of(events, "lease set storage verified", a.id()) << " B "
            << count_of(events, "lease set storage verified", b.id()) << "; A's paths: " << ra.outbound_used.size()
            << " outbound, " << ra.leases_used.size() << " leases, " << ra.path_changes << " changes, "
            << ra.no_path << " without path; send errors A " << ra.send_errors << " B " << rb.send_errors << "\n"
            << "warnings:\n"
            << warnings_by_text(events);

  // Each looked the other up.
  EXPECT_TRUE(ra.found.contains(b.id()));
  EXPECT_TRUE(rb.found.contains(a.id()));

  // Every message went out; every arrival is intact and arrived once; at least 85% arrived.
  EXPECT_EQ(ra.sent, s.messages);
  EXPECT_EQ(rb.sent, s.messages);
  for (const auto* r : {&ra, &rb}) {
    EXPECT_EQ(r->damaged, 0u);
    std::size_t twice = 0;
    for (const auto& [n, times] : r->arrivals) twice += times > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u);
    EXPECT_GE(r->arrivals.size(), s.messages * 85 / 100);
    EXPECT_LE(r->arrivals.size(), s.messages);
  }

  // The relays dropped their share each way.
  for (const auto* loss : {&a.inbound_loss(), &a.outbound_loss(), &b.inbound_loss(), &b.outbound_loss()}) {
    EXPECT_GE(loss->seen(), s.messages * 85 / 100);
    const double share = static_cast<double>(loss->dropped()) / static_cast<double>(loss->seen());
    EXPECT_NEAR(share, s.loss, s.loss * 0.3);
  }
  EXPECT_EQ(ra.relay_refused + rb.relay_refused, 0u);

  // One handshake for the pair, no session ended, no destination ended.
  EXPECT_EQ(count_of(events, "new session started", a.id()), 1u);
  EXPECT_EQ(count_of(events, "new session started", b.id()), 1u);
  EXPECT_EQ(count_of(events, "inbound session created", b.id()), 1u);
  EXPECT_EQ(count_of(events, "inbound session created", a.id()), 0u);
  EXPECT_EQ(ra.sessions_terminated + rb.sessions_terminated, 0u);
  EXPECT_FALSE(ra.ended || rb.ended);

  // Each direction passed at least four DH ratchets.
  for (auto [id, peer] : {std::pair{&a, b.id()}, std::pair{&b, a.id()}}) {
    const auto [send, receive] = tag_set_ids(*id, peer);
    EXPECT_GE(send, 4u);
    EXPECT_GE(receive, 4u);
  }

  // Tunnels were replaced: new lease sets were signed, stored and verified again, delivered
  // in-session and acknowledged; the peer holds the newest one.
  for (auto [owner, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_GE(owner->record().lease_sets_signed, 3u);
    EXPECT_GE(count_of(events, "lease set storage verified", owner->id()), 2u);
    EXPECT_GE(count_of(events, "local lease set store acked", owner->id()), 2u);
    std::uint32_t cached = 0;
    peer->inspect([&](Destination& d) {
      if (const auto* entry = d.remote(owner->id())) cached = entry->lease_set.header.published;
    });
    EXPECT_EQ(cached, owner->record().last_published);
  }

  // A's path moved over outbound tunnels and leases as they were replaced.
  EXPECT_GE(ra.outbound_used.size(), 2u);
  EXPECT_GE(ra.leases_used.size(), 2u);

  // The handle of the remote that never published ended after three failed lookups.
  EXPECT_TRUE(ra.stranger_finished);
  EXPECT_EQ(ra.stranger_retries, 3u);
  EXPECT_EQ(count_of(events, "failed to find remote lease set after multiple retries"), 1u);
  std::size_t stranger_failures = 0;
  for (const auto& [id, error] : ra.not_found) stranger_failures += id == *stranger ? 1 : 0;
  EXPECT_EQ(stranger_failures, 3u);
}

// Run twice: the same seed gives the same run.
TEST(DestinationNetwork, TwoDestinationsExchangeTenThousandMessagesEachWayAcrossFiftyRouters) {
  const Scenario scenario{50, 10'000, 12min, 2'000, 0.05, 26};
  std::string first, second;
  run_exchange(scenario, first);
  if (HasFatalFailure()) return;
  run_exchange(scenario, second);
  EXPECT_EQ(first, second);
  std::cout << first << "\n";
}

}  // namespace
}  // namespace korvalen_core::destination::network::testing
