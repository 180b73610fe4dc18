// Which transport a dial goes through: the first one (NTCP2 before SSU2) for which the router
// has a dialable address; with none, the dial fails at once and nothing is tried.

#include <gtest/gtest.h>

#include "korvalen-core/transport/testing/sim_manager.hpp"
#include "korvalen-core/transport/tests/manager_fixture.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::transport::testing {
namespace {

using primitives::TransportKind;

enum class Addresses { Ntcp2, Ssu2, Both, Ntcp2WithoutKeys };

// Starts from the router of make_remote_router, which already has an NTCP2 address, and changes
// its address map to fit the case; the SSU2 address is built up front and goes unused for Ntcp2.
primitives::RouterInfo remote_with(Addresses addresses) {
  auto info = make_remote_router();
  auto ssu2 = primitives::RouterAddress::new_published_ssu2(crypto::StaticPrivateKey::random(), {}, 12346,
                                                            korvalen_base::net::IpAddr::v4(10, 1, 2, 3));
  switch (addresses) {
    case Addresses::Ntcp2:
      break;
    case Addresses::Ssu2:
      info.addresses.erase(TransportKind::Ntcp2);
      info.addresses.emplace(TransportKind::Ssu2, std::move(ssu2));
      break;
    case Addresses::Both:
      info.addresses.emplace(TransportKind::Ssu2, std::move(ssu2));
      break;
    case Addresses::Ntcp2WithoutKeys:
      // An NTCP2 address that only receives (no "i"), next to a usable SSU2 address.
      info.addresses.at(TransportKind::Ntcp2).options = primitives::Mapping();
      // The NTCP2 entry stays in the map with empty options, so a choice based on the mere
      // presence of an address would wrongly pick NTCP2 here.
      info.addresses.emplace(TransportKind::Ssu2, std::move(ssu2));
      break;
  }
  return info;
}

TEST(TransportChoice, DialGoesThroughTheFirstTransportTheRouterCanBeDialedOver) {
  struct Case {
    const char* name;
    // Kinds in registration order; nullopt makes transport_for skip the is_dialable check for that
    // transport.
    std::vector<std::optional<TransportKind>> transports;
    Addresses addresses;
    std::optional<std::size_t> dialed;  // index of the transport that gets the connect
  };
  const std::vector<Case> cases = {
      {"ntcp2 router, ntcp2 peer", {TransportKind::Ntcp2}, Addresses::Ntcp2, 0},
      {"ntcp2 router, ssu2-only peer", {TransportKind::Ntcp2}, Addresses::Ssu2, std::nullopt},
      {"ssu2 router, ssu2-only peer", {TransportKind::Ssu2}, Addresses::Ssu2, 0},
      {"ssu2 router, ntcp2-only peer", {TransportKind::Ssu2}, Addresses::Ntcp2, std::nullopt},
      {"both, peer with both", {TransportKind::Ntcp2, TransportKind::Ssu2}, Addresses::Both, 0},
      {"both, ssu2-only peer", {TransportKind::Ntcp2, TransportKind::Ssu2}, Addresses::Ssu2, 1},
      {"both, ntcp2 without keys", {TransportKind::Ntcp2, TransportKind::Ssu2}, Addresses::Ntcp2WithoutKeys, 1},
      {"a transport of no kind takes any", {std::nullopt}, Addresses::Ssu2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvalen_base::log::CaptureLogs logs;
    std::vector<std::shared_ptr<FakeTransportState>> states;
    Options options;
    options.register_transports = [&](TransportManagerBuilder<R>& builder, korvalen_runtime::sim::Simulation&) {
      for (const auto& kind : c.transports) {
        // The state is shared because the transport itself is moved into the builder; states[i]
        // belongs to c.transports[i], which the index in `dialed` relies on.
        states.push_back(std::make_shared<FakeTransportState>());
        builder.register_transport(std::make_unique<FakeTransport>(states.back()), kind);
      }
    };
    ManagerFixture f(options);
    auto info = remote_with(c.addresses);
    // Taken before the move below, as every later check needs the id.
    const auto id = info.identity.id();
    // The router must be in storage before the connect; for an unknown one the manager starts a
    // router-info query and chooses no transport yet.
    ASSERT_TRUE(f.storage().add_router(std::move(info)));
    ASSERT_TRUE(f.tunnel().connect(id));
    f.settle();

    for (std::size_t i = 0; i < states.size(); ++i) {
      // An empty optional equals no index, so with nullopt every transport must have 0 connects;
      // with dialed = 1 and two transports the expected counts are 0 and 1.
      const std::size_t expected = c.dialed == i ? 1 : 0;
      EXPECT_EQ(states[i]->connects.size(), expected) << "transport " << i;
    }
    // A dial handed to a transport stays pending until its outcome or deadline, while one without
    // a usable address returns before anything is recorded as pending.
    EXPECT_EQ(f.manager().is_pending_dial(id), c.dialed.has_value());
    if (c.dialed) continue;
    EXPECT_TRUE(logs.contains("router has no address our transports can dial"));
    EXPECT_EQ(f.recorder().counter_value(metrics::kDialFailureCount), 1u);
    // The failure must also reach the subsystem that asked, exactly once, or it would wait for an
    // outcome that never comes.
    auto events = ManagerFixture::drain(f.tunnel());
    ASSERT_EQ(events.size(), 1u);
    const auto* failure = std::get_if<SubsystemEvent::ConnectionFailure>(&events[0].value);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->router_id, id);
  }
}

}  // namespace
}  // namespace korvalen_core::transport::testing
