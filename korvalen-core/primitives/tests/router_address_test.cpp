/*
 * Tests router addresses: reading them from bytes, deriving a socket address from their options,
 * writing them back and building local ones. The helpers raw_address and mapping produce wire
 * bytes without going through RouterAddress::serialize, so parser and serializer are checked
 * independently. The last test joins the two by parsing what the builders' addresses serialize to.
 */
#include "korvalen-core/primitives/router_address.hpp"

#include <gtest/gtest.h>

#include "korvalen-core/primitives/tests/structure_fixtures.hpp"

namespace korvalen_core::primitives {
namespace {

using korvalen_base::net::IpAddr;
using testing::mapping;
using testing::raw_address;

TEST(RouterAddress, StylesAndTrailingBytes) {
  struct Case {
    std::string style;
    std::optional<TransportKind> kind;
  };
  // The expected results fit matching by prefix: what begins with "NTCP2" or "SSU" is taken, so
  // "SSUv3" counts as Ssu2, while plain "NTCP" is too short and is refused.
  const std::vector<Case> cases = {{"NTCP2", TransportKind::Ntcp2}, {"NTCP2x", TransportKind::Ntcp2},
                                   {"SSU2", TransportKind::Ssu2},   {"SSU", TransportKind::Ssu2},
                                   {"SSUv3", TransportKind::Ssu2},  {"NTCP", std::nullopt},
                                   {"", std::nullopt},             {"I2P", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    auto bytes = raw_address(c.style, mapping({{"v", "2"}}));
    bytes.push_back(0x42);
    const auto parsed = RouterAddress::parse(bytes);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    // A refused style has no value to look at; the check above has already confirmed that refusal
    // was expected.
    if (!parsed) continue;
    EXPECT_EQ(parsed->value.transport, *c.kind);
    ASSERT_EQ(parsed->rest.size(), 1u);
    EXPECT_EQ(parsed->rest[0], 0x42);
  }
  EXPECT_FALSE(RouterAddress::parse({}));
  const auto truncated = raw_address("NTCP2", mapping({{"v", "2"}}));
  // Tries each proper prefix, from zero bytes to one short of the full address. The vector has a
  // name because the spans point into it.
  for (std::size_t n = 0; n < truncated.size(); ++n) EXPECT_FALSE(RouterAddress::parse(std::span(truncated).first(n)));
}

TEST(RouterAddress, SocketAddressFromHostAndPort) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> options;
    std::optional<std::string> socket;
  };
  // The port must be a whole decimal number up to 65535; a leading '+' is allowed, a '-' or
  // trailing letters are not. The host must be a literal IP address: brackets are refused on
  // input, although the printed IPv6 form adds them. Host names are not resolved.
  const std::vector<Case> cases = {
      {{{"host", "203.0.113.5"}, {"port", "+8887"}}, "203.0.113.5:8887"},
      {{{"host", "203.0.113.5"}, {"port", "65535"}}, "203.0.113.5:65535"},
      {{{"host", "2001:db8::1"}, {"port", "1"}}, "[2001:db8::1]:1"},
      {{{"host", "[2001:db8::1]"}, {"port", "1"}}, std::nullopt},
      {{{"host", "example.org"}, {"port", "1"}}, std::nullopt},
      {{{"host", "203.0.113.5"}, {"port", "-1"}}, std::nullopt},
      {{{"host", "203.0.113.5"}, {"port", "65536"}}, std::nullopt},
      {{{"host", "203.0.113.5"}, {"port", "12a"}}, std::nullopt},
      {{{"host", "203.0.113.5"}, {"port", ""}}, std::nullopt},
      {{{"host", "203.0.113.5"}}, std::nullopt},
      {{{"port", "80"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Mapping options;
    for (const auto& [k, v] : c.options) options.insert(Str::from(k), Str::from(v));
    const auto parsed = RouterAddress::parse(raw_address("NTCP2", options));
    // A host or port that cannot be used does not make the address invalid; it is still parsed,
    // just without a socket address.
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->value.socket_address.has_value(), c.socket.has_value());
    if (c.socket) {
      EXPECT_EQ(parsed->value.socket_address->to_string(), *c.socket);
    }
  }
}

TEST(RouterAddress, SerializeSortsKeysKeepsUnknownAndRewritesStyle) {
  const auto original = raw_address("SSU", mapping({{"zz", "1"}, {"caps", "B"}, {"host", "1.2.3.4"}}), 9);
  const auto parsed = RouterAddress::parse(original);
  ASSERT_TRUE(parsed);
  const auto out = parsed->value.serialize();
  // The style grows from "SSU" to "SSU2", so the computed length must count the style that is
  // written, one byte more than was read.
  EXPECT_EQ(out.size(), parsed->value.serialized_len());
  // The unknown option "zz" and the value 9 must survive. As the bytes differ from the original, a
  // signature over the original does not cover them.
  EXPECT_EQ(out, raw_address("SSU2", mapping({{"caps", "B"}, {"host", "1.2.3.4"}, {"zz", "1"}}), 9));
  const auto again = RouterAddress::parse(out);
  ASSERT_TRUE(again);
  // Compares options after a second parse, showing that the rewritten style is itself readable.
  EXPECT_EQ(again->value.options, parsed->value.options);
}

TEST(RouterAddress, LocalBuilders) {
  const auto key = crypto::StaticPrivateKey::random();
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> intro{};
  const auto host = IpAddr::v4(203, 0, 113, 5);
  const auto published = RouterAddress::new_published_ntcp2(key, iv, 25115, host);
  EXPECT_EQ(published.cost, 3);
  EXPECT_EQ(published.expiration, 0u);
  EXPECT_EQ(published.options.get("host")->view(), "203.0.113.5");
  EXPECT_EQ(published.options.get("port")->view(), "25115");
  EXPECT_EQ(published.options.get("v")->view(), "2");
  // Base64 turns 32 bytes into 44 characters and 16 bytes into 24. These lengths differ between
  // the transports: "i" is 24 long for NTCP2 and 44 for SSU2.
  EXPECT_EQ(published.options.get("s")->size(), 44u);
  EXPECT_EQ(published.options.get("i")->size(), 24u);
  EXPECT_EQ(published.socket_address->to_string(), "203.0.113.5:25115");

  const auto unpublished = RouterAddress::new_unpublished_ntcp2(key, 1000);
  EXPECT_EQ(unpublished.cost, 14);
  EXPECT_EQ(unpublished.options.size(), 2u);
  // No host was passed in, so the socket address is loopback with the given port.
  EXPECT_EQ(unpublished.socket_address->to_string(), "127.0.0.1:1000");

  const auto ssu = RouterAddress::new_unpublished_ssu2(key, intro, 1001);
  EXPECT_EQ(ssu.cost, 14);
  EXPECT_EQ(ssu.options.get("i")->size(), 44u);
  // An unpublished address must not reveal a host to other routers.
  EXPECT_FALSE(ssu.options.get("host"));
  const auto ssu_published = RouterAddress::new_published_ssu2(key, intro, 1002, host);
  EXPECT_EQ(ssu_published.cost, 8);
  EXPECT_EQ(ssu_published.options.size(), 5u);

  // Loops over pointers to avoid copying the addresses. Options, transport and cost must survive
  // the round trip; socket_address and expiration are not compared here.
  for (const auto* a : {&published, &unpublished, &ssu, &ssu_published}) {
    const auto parsed = RouterAddress::parse(a->serialize());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value.options, a->options);
    EXPECT_EQ(parsed->value.transport, a->transport);
    EXPECT_EQ(parsed->value.cost, a->cost);
  }
}

}  // namespace
}  // namespace korvalen_core::primitives
