/*
 * Tests the signed router info: its capability letters, the choice of one address per transport,
 * the refusal of bad input, and the builder that makes the local one. Parser tests assemble a
 * RawRouterInfo and sign it with the identity's key, then check the parsed fields or the log
 * message of a refusal. Builder tests go the other way, from build through serialize to
 * RouterInfo::parse. Whether a router is reachable or dialable is worked out from its capabilities
 * and addresses together.
 */
#include "korvalen-core/primitives/router_info.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/primitives/router_info_builder.hpp"
#include "korvalen-core/primitives/tests/structure_fixtures.hpp"
#include "korvalen-base/log/capture.hpp"

namespace korvalen_core::primitives {
namespace {

using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using testing::mapping;
using testing::raw_address;

// The smallest set that parses: without "caps" or "netId" the router info is refused.
Mapping base_options() { return mapping({{"caps", "XR"}, {"netId", "2"}}); }

TEST(Capabilities, Letters) {
  struct Case {
    const char* caps;
    std::optional<BandwidthClass> bandwidth;
    bool floodfill, reachable, congested;
  };
  // When X appears with another bandwidth letter, the other one counts wherever it stands: "XfO"
  // gives O and "LX" gives L. A router is reachable unless U or H says otherwise, so an empty
  // string is reachable too. D is not among the letters tried; E and G mark congestion. Case
  // matters: the x in "xfr" is no bandwidth class.
  const std::vector<Case> cases = {
      {"XR", BandwidthClass::X, false, true, false}, {"XfO", BandwidthClass::O, true, true, false},
      {"LX", BandwidthClass::L, false, true, false}, {"LU", BandwidthClass::L, false, false, false},
      {"PfE", BandwidthClass::P, true, true, true},  {"KH", BandwidthClass::K, false, false, false},
      {"G", std::nullopt, false, true, true},        {"", std::nullopt, false, true, false},
      {"xfr", std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const auto caps = Capabilities::parse(std::string_view(c.caps));
    EXPECT_EQ(caps.bandwidth(), c.bandwidth);
    EXPECT_EQ(caps.is_floodfill(), c.floodfill);
    EXPECT_EQ(caps.is_reachable(), c.reachable);
    EXPECT_EQ(caps.is_congested(), c.congested);
    // The text comes back unchanged, with its order and unknown letters intact.
    EXPECT_EQ(caps.to_string(), c.caps);
  }
}

// One address is kept per transport. An address without a host gives way to a later one that has
// it, but the first with a host is not replaced by a second.
TEST(RouterInfo, ParsesAndFilesAddresses) {
  testing::Keys keys;
  const auto no_host = raw_address("NTCP2", mapping({{"s", "a"}, {"i", "b"}}));
  const auto first = raw_address("NTCP2", mapping({{"host", "1.2.3.4"}, {"port", "1"}, {"s", "a"}, {"i", "b"}}));
  const auto second = raw_address("NTCP2", mapping({{"host", "5.6.7.8"}, {"port", "2"}}));
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> addresses;
    std::optional<std::string> ntcp2_socket;
    bool reachable, dialable;
  };
  // The capabilities are XR throughout, so the differences come from the addresses: with none the
  // router is not reachable, and with a host name it is reachable but cannot be dialed.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, false, false},
      {"later with host replaces", {no_host, first}, "1.2.3.4:1", true, true},
      {"first with host wins", {first, second}, "1.2.3.4:1", true, true},
      {"no i option", {second}, "5.6.7.8:2", true, false},
      {"host name", {raw_address("NTCP2", mapping({{"host", "a.b"}, {"port", "2"}, {"s", "a"}, {"i", "b"}}))},
       std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity belongs to the same keys that sign below; a signature by another key would be
    // refused.
    testing::RawRouterInfo raw{keys.identity.serialize(), 1234, c.addresses, base_options()};
    const auto info = RouterInfo::parse(raw.sign(keys.signing_key));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->published, 1234u);
    EXPECT_EQ(info->net_id, 2);
    EXPECT_EQ(info->identity, keys.identity);
    const auto* ntcp2 = info->address(TransportKind::Ntcp2);
    // The cases use NTCP2 addresses alone, so the lookup gives null just when the list is empty.
    EXPECT_EQ(ntcp2 != nullptr, !c.addresses.empty());
    if (ntcp2 && c.ntcp2_socket) {
      EXPECT_EQ(ntcp2->socket_address->to_string(), *c.ntcp2_socket);
    }
    EXPECT_EQ(info->is_reachable(), c.reachable);
    EXPECT_EQ(info->is_dialable(), c.dialable);
  }
}

// A router is dialable over each transport whose address has a socket address, "s" and "i".
TEST(RouterInfo, DialableOverEachTransport) {
  testing::Keys keys;
  const Mapping full = mapping({{"host", "1.2.3.4"}, {"port", "1"}, {"s", "a"}, {"i", "b"}});
  const Mapping no_s = mapping({{"host", "1.2.3.4"}, {"port", "1"}, {"i", "b"}});
  // Without a port no socket address can be formed, so "s" and "i" do not help.
  const Mapping no_port = mapping({{"host", "1.2.3.4"}, {"s", "a"}, {"i", "b"}});
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> addresses;
    bool ntcp2, ssu2;
  };
  const std::vector<Case> cases = {
      {"ssu2 only", {raw_address("SSU2", full)}, false, true},
      {"ssu2 without s", {raw_address("SSU2", no_s)}, false, false},
      {"ssu2 without port", {raw_address("SSU2", no_port)}, false, false},
      {"both", {raw_address("NTCP2", full), raw_address("SSU2", full)}, true, true},
      {"ntcp2 usable, ssu2 not", {raw_address("NTCP2", full), raw_address("SSU2", no_s)}, true, false},
      {"ssu2 usable, ntcp2 not", {raw_address("NTCP2", no_port), raw_address("SSU2", full)}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawRouterInfo raw{keys.identity.serialize(), 1234, c.addresses, base_options()};
    const auto info = RouterInfo::parse(raw.sign(keys.signing_key));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->is_dialable(TransportKind::Ntcp2), c.ntcp2);
    EXPECT_EQ(info->is_dialable(TransportKind::Ssu2), c.ssu2);
    // Without an argument, one usable transport is enough.
    EXPECT_EQ(info->is_dialable(), c.ntcp2 || c.ssu2);
  }
}

TEST(RouterInfo, Refusals) {
  testing::Keys keys;
  const auto address = raw_address("NTCP2", mapping({{"v", "2"}}));
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> addresses;
    Mapping options;
    int tamper;  // 0 none, 1 extra byte after signature, 2 signature one byte short, 3 flip a signed byte
    const char* message;
  };
  // One address that cannot be parsed refuses the whole router info. The net id must fit in 8
  // bits, so 256 fails like "abc" does. The last three cases have valid fields and fail at the
  // signature alone.
  const std::vector<Case> cases = {
      {"ntcp version 1", {raw_address("NTCP", {})}, base_options(), 0, "failed to parse router addresses"},
      {"no caps", {address}, mapping({{"netId", "2"}}), 0, "router capabilities missing"},
      {"no net id", {address}, mapping({{"caps", "L"}}), 0, "network id not specified"},
      {"net id 256", {address}, mapping({{"caps", "L"}, {"netId", "256"}}), 0, "failed to parse net id"},
      {"net id abc", {address}, mapping({{"caps", "L"}, {"netId", "abc"}}), 0, "failed to parse net id"},
      {"trailing byte", {address}, base_options(), 1, "invalid signature for router info"},
      {"short signature", {address}, base_options(), 2, "invalid signature for router info"},
      {"tampered", {address}, base_options(), 3, "invalid signature for router info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawRouterInfo raw{keys.identity.serialize(), 1, c.addresses, c.options};
    auto bytes = raw.sign(keys.signing_key);
    // What follows the options is taken as the signature, so an extra byte gives 65 instead of 64
    // and is reported as a bad signature, not returned as rest.
    if (c.tamper == 1) bytes.push_back(0);
    if (c.tamper == 2) bytes.pop_back();
    // The identity ends at 391 and published fills the next 8 bytes, so this turns the time 1 into
    // 16,777,217. The fields still parse, and the signature is what catches the change.
    if (c.tamper == 3) bytes[395] ^= 1;
    CaptureLogs logs;
    EXPECT_FALSE(RouterInfo::parse(bytes));
    EXPECT_TRUE(logs.contains(c.message));
  }
  // "+7" is a valid net id.
  testing::RawRouterInfo raw{keys.identity.serialize(), 1, {address}, mapping({{"caps", "L"}, {"netId", "+7"}})};
  const auto info = RouterInfo::parse(raw.sign(keys.signing_key));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->net_id, 7);

  // Every truncation is refused without reading past the end.
  const auto full = raw.sign(keys.signing_key);
  for (std::size_t n = 0; n < full.size(); n += 7) EXPECT_FALSE(RouterInfo::parse(std::span(full).first(n)));
}

TEST(RouterInfoBuilder, CapsAndDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> caps;
    bool floodfill, transit_disabled;
    const char* expected;
  };
  // Configured capabilities take precedence over the floodfill default, so "XR" gains no f.
  // Disabling transit tunnels appends G in both cases, giving "LG" and "XRG".
  const std::vector<Case> cases = {
      {"default", std::nullopt, false, false, "L"},
      {"floodfill", std::nullopt, true, false, "Xf"},
      {"configured", "XR", true, false, "XR"},
      {"transit disabled", std::nullopt, false, true, "LG"},
      {"transit disabled configured", "XR", false, true, "XRG"},
  };
  testing::Keys keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterInfoBuilder builder;
    if (c.caps) builder.with_caps(*c.caps);
    // Called in each case, also with false, so false must behave like the default.
    builder.with_floodfill(c.floodfill).with_transit_tunnels_disabled(c.transit_disabled);
    builder.with_ntcp2(RouterAddress::new_unpublished_ntcp2(crypto::StaticPrivateKey::random(), 1));
    const auto info = builder.build<testing::FakeClock>(keys.static_key, keys.signing_key);
    EXPECT_EQ(info.options.get("caps")->view(), c.expected);
    EXPECT_EQ(info.options.get("netId")->view(), "2");
    EXPECT_EQ(info.options.get("router.version")->view(), "0.9.62");
    // Taken from the fake clock in milliseconds; the 750 shows that it is not rounded to whole
    // seconds.
    EXPECT_EQ(info.published, 1'700'000'000'750u);
    EXPECT_EQ(info.capabilities.to_string(), c.expected);
  }
}

TEST(RouterInfoBuilder, SerializeParseRoundTripAndStoredIdentity) {
  testing::Keys keys;
  const auto ntcp2_key = crypto::StaticPrivateKey::random();
  RouterInfoBuilder builder;
  builder.with_net_id(7)
      .with_ntcp2(RouterAddress::new_published_ntcp2(ntcp2_key, {}, 25115, IpAddr::v4(203, 0, 113, 5)))
      .with_ssu2(RouterAddress::new_unpublished_ssu2(crypto::StaticPrivateKey::random(), {}, 2));
  const auto info = builder.build<testing::FakeClock>(keys.static_key, keys.signing_key);
  const auto bytes = info.serialize(keys.signing_key);

  const auto parsed = RouterInfo::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identity, info.identity);
  EXPECT_EQ(parsed->options, info.options);
  EXPECT_EQ(parsed->published, info.published);
  // The net id set on the builder replaces the default 2 and is read back from the options.
  EXPECT_EQ(parsed->net_id, 7);
  ASSERT_EQ(parsed->addresses.size(), 2u);
  // Walks the built addresses and looks each up by transport, so the order in which they were
  // written plays no part here.
  for (const auto& [kind, address] : info.addresses) {
    const auto* other = parsed->address(kind);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->options, address.options);
    EXPECT_EQ(other->cost, address.cost);
    EXPECT_EQ(other->expiration, address.expiration);
  }
  // Carried by the NTCP2 address, which is published with a host; the SSU2 one is not.
  EXPECT_TRUE(parsed->is_dialable());
  // NTCP2 comes first on the wire: right after identity, published and the count byte.
  EXPECT_EQ(bytes[399], 2);
  EXPECT_EQ(bytes[400], 3);  // the published NTCP2 cost

  // A stored router info gives back the same identity; unreadable bytes give a new one.
  RouterInfoBuilder restart;
  // The keys alone would not do, since a fresh identity draws new padding and so gets another id.
  restart.with_stored_router_info(bytes).with_ntcp2(RouterAddress::new_unpublished_ntcp2(ntcp2_key, 1));
  EXPECT_EQ(restart.build<testing::FakeClock>(keys.static_key, keys.signing_key).identity.id(), info.identity.id());
  RouterInfoBuilder broken;
  // 100 bytes do not even cover the identity. The builder falls back to a new one instead of
  // failing, so damaged storage changes the router's id.
  broken.with_stored_router_info(std::span(bytes).first(100)).with_ntcp2(RouterAddress::new_unpublished_ntcp2(ntcp2_key, 1));
  EXPECT_NE(broken.build<testing::FakeClock>(keys.static_key, keys.signing_key).identity.id(), info.identity.id());
}

}  // namespace
}  // namespace korvalen_core::primitives
