// Republication of the local router info, external addresses and the published capabilities.

#include <gtest/gtest.h>

#include <stdexcept>

#include "korvalen-core/transport/ntcp2/bindings.hpp"
#include "korvalen-core/transport/testing/sim_manager.hpp"
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"
#include "korvalen-core/transport/tests/failing_transport.hpp"
#include "korvalen-core/transport/tests/manager_fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::testing {
namespace {

using korvalen_base::net::IpAddr;
using ntcp2::Ntcp2Context;
using test_doubles::Ssu2Context;

// Takes what the manager has sent to the network database since the last call, so two calls in a
// row split the timeline: the second shows just what came in between. Commands of other kinds are
// taken out too and dropped.
std::vector<std::vector<std::uint8_t>> publications(ManagerFixture& f) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& command : f.take_netdb_commands()) {
    if (auto* publish = std::get_if<netdb::NetDbAction::PublishRouterInfo>(&command.value)) {
      EXPECT_EQ(publish->router_id, f.context().router_id());
      out.push_back(std::move(publish->router_info));
    }
  }
  return out;
}

// Throws instead of returning an empty result, so bytes that do not parse end the test at once and
// callers can use the value unchecked.
primitives::RouterInfo parsed(const std::vector<std::uint8_t>& bytes) {
  auto info = primitives::RouterInfo::parse(bytes);
  if (!info) throw std::runtime_error("published router info does not verify");
  return std::move(*info);
}

// The router info must carry a `caps` option, since the lookup result is dereferenced directly.
std::string caps(const std::vector<std::uint8_t>& bytes) { return parsed(bytes).options.get("caps")->to_string(); }

// Empty both when the router info has no address of this kind and when the address has no socket
// address, so a test cannot tell the two apart through it.
std::optional<IpAddr> host(const std::vector<std::uint8_t>& bytes, primitives::TransportKind kind) {
  auto info = parsed(bytes);
  const auto* address = info.address(kind);
  if (!address || !address->socket_address) return std::nullopt;
  return address->socket_address->ip();
}

TEST(Publication, TenSecondsAfterBuildThenEveryNineHundred) {
  ManagerFixture f;
  f.sim().run_for(9s);
  EXPECT_TRUE(publications(f).empty());
  // The clock now stands at 10.001 s after the build; the extra millisecond carries it past the 10
  // s deadline, and the later steps keep that offset.
  f.sim().run_for(1s + 1ms);
  auto first = publications(f);
  ASSERT_EQ(first.size(), 1u);
  // The context must hold the very bytes that went to the database, not merely an equivalent
  // router info.
  EXPECT_EQ(*f.context().router_info(), first[0]);
  const auto first_published = parsed(first[0]).published;
  // Taking back the extra millisecond gives the instant the timer fired, which is the time the
  // router info has to be stamped with.
  EXPECT_EQ(first_published, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            R::time_since_epoch() - 1ms)
                                                            .count()));

  // Runs to 909.001 s, just short of the second publication due at 910 s; the next second crosses
  // it.
  f.sim().run_for(899s);
  EXPECT_TRUE(publications(f).empty());
  f.sim().run_for(1s);
  auto second = publications(f);
  ASSERT_EQ(second.size(), 1u);
  // The stamps are in milliseconds, so 900 s between publications is exactly 900'000, with no
  // drift from the first.
  EXPECT_EQ(parsed(second[0]).published, first_published + 900'000);
  EXPECT_EQ(*f.context().router_info(), second[0]);
  f.sim().run_for(900s);
  EXPECT_EQ(publications(f).size(), 1u);
}

// The capabilities are worked out anew at each publication: in "shutdown after first" the one at
// 10 s says XR, and the one at 910 s says GR because the shutdown came between them.
TEST(Publication, CapsBecomeGrWhenShuttingDownOrWithoutTransit) {
  struct Case {
    const char* name;
    bool transit_disabled;
    bool shutdown_before_first;
    bool shutdown_before_second;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"default", false, false, false, "XR", "XR"},
      {"transit disabled", true, false, false, "GR", "GR"},
      {"shutdown after first", false, false, true, "XR", "GR"},
      {"shutdown before first", false, true, true, "GR", "GR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's `G` line from satisfying the check of the
    // next.
    korvalen_base::log::CaptureLogs logs;
    Options options;
    options.transit_tunnels_disabled = c.transit_disabled;
    ManagerFixture f(options);
    // A manager told to shut down still publishes on the timer, so both publications are expected
    // in this case as well.
    if (c.shutdown_before_first) f.manager().shutdown();
    f.sim().run_for(10s + 1ms);
    auto first = publications(f);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(caps(first[0]), c.first);
    if (c.shutdown_before_second) f.manager().shutdown();
    f.sim().run_for(900s);
    auto second = publications(f);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(caps(second[0]), c.second);
    // The second publication decides for both, because no case goes from GR back to XR: if either
    // one carried `G`, the second does.
    const bool g = std::string(c.second) == "GR";
    EXPECT_EQ(logs.contains("publishing router info with `G`"), g);
  }
}

// The cases fill this by position, so the order of the fields matters. Left at its defaults it
// means two published transports with no configured host.
struct AddressSetup {
  std::optional<IpAddr> ntcp2_host;
  bool ntcp2_publish = true;
  bool with_ssu2 = true;
  std::optional<IpAddr> ssu2_host;
};

Options with_addresses(const AddressSetup& setup) {
  Options options;
  // Captures the setup by value: the function runs later, when the fixture builds its manager, and
  // by then the argument may be a temporary that is gone, as with `with_addresses({})`.
  options.register_transports = [setup](TransportManagerBuilder<R>& builder, korvalen_runtime::sim::Simulation& sim) {
    auto ntcp2_key = crypto::StaticPrivateKey::random();
    // The NTCP2 transport runs on a listener of a host of its own; nothing dials it.
    auto listener = sim.add_host(IpAddr::v4(10, 9, 9, 9))
                        .block_on(R::TcpListener::bind(korvalen_base::net::SocketAddr(IpAddr::unspecified_v4(), 25115)));
    // The outer value tells whether the bind finished, the inner one whether it succeeded. A
    // failed assertion leaves just this lambda, so the test body would go on without these
    // transports.
    ASSERT_TRUE(listener && *listener);
    // The address starts out unpublished, without a host; a host that shows up later therefore
    // comes from an external address report.
    builder.register_ntcp2(Ntcp2Context<R>{std::move(*listener),
                                           korvalen_base::net::SocketAddr(IpAddr::unspecified_v4(), 25115),
                                           ntcp2_key,
                                           {},
                                           primitives::RouterAddress::new_unpublished_ntcp2(ntcp2_key, 25115),
                                           setup.ntcp2_host,
                                           setup.ntcp2_publish});
    if (setup.with_ssu2) {
      auto ssu2_key = crypto::StaticPrivateKey::random();
      builder.register_ssu2(Ssu2Context<R>{std::nullopt,
                                           korvalen_base::net::SocketAddr(IpAddr::unspecified_v4(), 25116),
                                           ssu2_key,
                                           {},
                                           primitives::RouterAddress::new_unpublished_ssu2(ssu2_key, {}, 25116),
                                           setup.ssu2_host,
                                           true});
    }
  };
  return options;
}

TEST(ExternalAddress, SameAddressTwiceIsAppliedOnce) {
  korvalen_base::log::CaptureLogs logs;
  ManagerFixture f(with_addresses({}));
  const auto a = IpAddr::v4(203, 0, 113, 7);
  f.manager().add_external_address(a);
  f.manager().add_external_address(a);
  EXPECT_EQ(logs.count("external address discovered"), 2u);
  // Two equal reports, but one change of the router info.
  EXPECT_EQ(logs.count("external address discovered, publishing new router info"), 1u);

  // Nothing is published until the timer.
  EXPECT_TRUE(publications(f).empty());
  f.sim().run_for(10s + 1ms);
  auto published = publications(f);
  ASSERT_EQ(published.size(), 1u);
  // Neither transport has a configured host, so the one report sets both addresses.
  EXPECT_EQ(host(published[0], primitives::TransportKind::Ntcp2), a);
  EXPECT_EQ(host(published[0], primitives::TransportKind::Ssu2), a);

  const auto b = IpAddr::v4(203, 0, 113, 8);
  f.manager().add_external_address(b);
  auto change = logs.find("new external address discovered, publishing new router info");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->field("old_address"), a.to_string());
  EXPECT_EQ(change->field("new_address"), b.to_string());
  // Brings the clock to 909.001 s; the new address waits for the publication at 910 s.
  f.sim().run_for(899s);
  EXPECT_TRUE(publications(f).empty()) << "a report goes out only with the next publication";
  f.sim().run_for(1s);
  published = publications(f);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(host(published[0], primitives::TransportKind::Ntcp2), b);
}

TEST(ExternalAddress, ConfiguredHostsAndUnpublishedTransportsAreKept) {
  const auto a = IpAddr::v4(198, 51, 100, 1);
  const auto other = IpAddr::v4(198, 51, 100, 2);
  struct Case {
    const char* name;
    AddressSetup setup;
    // The hosts expected after `a` is reported, where nullopt means the address was left as built.
    // A null `log` skips the log check.
    std::optional<IpAddr> ntcp2;
    std::optional<IpAddr> ssu2;
    const char* log;
  };
  // In the first case NTCP2 is already configured with `a`, so its address is not rebuilt and
  // shows no host, while SSU2 takes `a`. In the third, NTCP2 takes `a` and SSU2 keeps its own
  // differing host.
  const Case cases[] = {
      {"ntcp2 host equal, ssu2 none", {a, true, true, std::nullopt}, std::nullopt, a, nullptr},
      {"ntcp2 host differs",
       {other, true, false, std::nullopt},
       std::nullopt,
       std::nullopt,
       "external address doesn't match published address, router address not updated"},
      {"ssu2 host differs",
       {std::nullopt, true, true, other},
       a,
       std::nullopt,
       "external address doesn't match published ssu2 address, router address not updated"},
      {"ntcp2 unpublished, no ssu2",
       {std::nullopt, false, false, std::nullopt},
       std::nullopt,
       std::nullopt,
       "ssu2 not active or unpublished, router address not updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    ManagerFixture f(with_addresses(c.setup));
    f.manager().add_external_address(a);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    // The builder's addresses are unpublished (no host), so a host shows only when it was rebuilt.
    const auto& info = f.manager().router_info();
    // Reads the `host` option of the manager's current router info, so the result can be checked
    // at once without running the clock to a publication. A transport that was not registered
    // gives nullopt too.
    auto host_of = [&](primitives::TransportKind kind) -> std::optional<IpAddr> {
      const auto* address = info.address(kind);
      const auto* text = address ? address->options.get("host") : nullptr;
      if (!text) return std::nullopt;
      return IpAddr::parse(text->to_string());
    };
    EXPECT_EQ(host_of(primitives::TransportKind::Ntcp2), c.ntcp2);
    EXPECT_EQ(host_of(primitives::TransportKind::Ssu2), c.ssu2);
  }
}

}  // namespace
}  // namespace korvalen_core::transport::testing
