/*
 * Pins down which TOML texts KorvalenConfig::deserialize accepts, how its errors are worded and
 * placed, and that KorvalenConfig::to_toml writes text that reads back as an equal record. Inputs
 * are short TOML snippets. Accepted ones go through read_ok, which hands back a config to compare,
 * while rejected ones have their error string examined directly. The writer test fills a config in
 * code, writes it, and reads it back through the same helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen-cli/config/records.hpp"

namespace korvalen_cli::config {
namespace {

// Reports a failed read together with the text that caused it, then returns a default config so
// that the calling test carries on. ADD_FAILURE is used because the fatal ASSERT macros need a
// function that returns void.
KorvalenConfig read_ok(const std::string& text) {
  auto record = KorvalenConfig::deserialize(text);
  if (!record) {
    ADD_FAILURE() << text << "\n-> " << record.error();
    return {};
  }
  return std::move(record).value();
}

// The wording is part of the contract here, so a change to a message, a struct name or a field
// count in the reader has to be matched in this table. A misspelled key is skipped rather than
// reported, which is why `prot = 1` under [ntcp2] ends in a missing `port`.
TEST(ConfigReader, RejectionTexts) {
  struct Case {
    std::string text;
    std::string error;  // the message and key; the position follows
  };
  // An integer out of range is an invalid value, while another TOML type is an invalid type:
  // compare 256 and "2" for net_id. When several required fields are absent, the first in field
  // order is named, so a bare [sam] asks for tcp_port and only then for udp_port. A section given
  // as an array needs an element for each field, optional ones included: ntcp2 = [25115] has 1 of
  // 3. A date given for ntcp2 counts as an empty table and so lacks `port`, while reseed refuses a
  // date as the wrong type.
  const std::vector<Case> cases = {
      // top level
      {"net_id = 256", "invalid value: integer `256`, expected u8 for key `net_id`"},
      {"net_id = -1", "invalid value: integer `-1`, expected u8 for key `net_id`"},
      {"net_id = \"2\"", "invalid type: string \"2\", expected u8 for key `net_id`"},
      {"floodfill = \"true\"", "invalid type: string \"true\", expected a boolean for key `floodfill`"},
      {"allow_local = 1", "invalid type: integer `1`, expected a boolean for key `allow_local`"},
      {"caps = 5", "invalid type: integer `5`, expected a string for key `caps`"},
      {"log = 1.5", "invalid type: floating point `1.5`, expected a string for key `log`"},
      {"log = 3.0", "invalid type: floating point `3.0`, expected a string for key `log`"},
      {"caps = [\"X\"]", "invalid type: sequence, expected a string for key `caps`"},
      {"ntcp2 = 5", "invalid type: integer `5`, expected struct Ntcp2Config for key `ntcp2`"},
      {"[client-tunnels]\nname = \"a\"", "invalid type: map, expected a sequence for key `client-tunnels`"},
      {"server-tunnels = 1", "invalid type: integer `1`, expected a sequence for key `server-tunnels`"},
      // router tables
      {"[ntcp2]", "missing field `port`"},
      {"[ntcp2]\nprot = 1", "missing field `port`"},
      {"[ntcp2]\nport = 70000", "invalid value: integer `70000`, expected u16 for key `ntcp2.port`"},
      {"ntcp2 = [25115]", "invalid length 1, expected struct Ntcp2Config with 3 elements"},
      {"[ssu2]\nport = 1\nhost = \"example.org\"", "invalid IPv4 address syntax for key `ssu2.host`"},
      {"[ntcp2]\nport = 1\nhost = \"::1\"", "invalid IPv4 address syntax for key `ntcp2.host`"},
      {"[ntcp2]\nport = 1\nhost = \"1.2.3.4:5\"", "invalid IPv4 address syntax for key `ntcp2.host`"},
      {"[ntcp2]\nport = 1\nhost = \"01.2.3.4\"", "invalid IPv4 address syntax for key `ntcp2.host`"},
      {"[ntcp2]\nport = 1\nhost = 7", "invalid type: integer `7`, expected IPv4 address for key `ntcp2.host`"},
      {"[ntcp2]\nport = 1\npublish = \"yes\"", "invalid type: string \"yes\", expected a boolean for key `ntcp2.publish`"},
      {"[i2cp]\nhost = \"127.0.0.1\"", "missing field `port`"},
      {"[i2cp]\nport = \"7654\"", "invalid type: string \"7654\", expected u16 for key `i2cp.port`"},
      {"[sam]", "missing field `tcp_port`"},
      {"[sam]\ntcp_port = 1", "missing field `udp_port`"},
      {"sam = [1, 2]", "invalid length 2, expected struct SamConfig with 3 elements"},
      {"i2cp = [1]", "invalid length 1, expected struct I2cpConfig with 2 elements"},
      {"transit = []", "invalid length 0, expected struct TransitConfig with 1 element"},
      {"[transit]\nmax_tunnels = -1", "invalid value: integer `-1`, expected usize for key `transit.max_tunnels`"},
      {"[exploratory]\ninbound_len = true", "invalid type: boolean `true`, expected usize for key `exploratory.inbound_len`"},
      {"exploratory = [1, 2, 3]", "invalid length 3, expected struct ExploratoryConfig with 4 elements"},
      {"ntcp2 = 1979-05-27", "missing field `port`"},
      // reseed, proxy, address book
      {"[reseed]\nhosts = []", "missing field `reseed_threshold`"},
      {"[reseed]\nreseed_threshold = -1", "invalid value: integer `-1`, expected usize for key `reseed.reseed_threshold`"},
      {"[reseed]\nhosts = \"a\"\nreseed_threshold = 1", "invalid type: string \"a\", expected a sequence for key `reseed.hosts`"},
      {"[reseed]\nhosts = [\"a\", 1]\nreseed_threshold = 1", "invalid type: integer `1`, expected a string for key `reseed.hosts`"},
      {"reseed = 5", "invalid type: integer `5`, expected struct ReseedConfig for key `reseed`"},
      {"reseed = 1979-05-27", "invalid type: map, expected struct ReseedConfig for key `reseed`"},
      {"[http-proxy]\nport = 4444", "missing field `host`"},
      {"[http-proxy]\nport = 70000\nhost = \"h\"", "invalid value: integer `70000`, expected u16 for key `http-proxy.port`"},
      {"http-proxy = [4444]", "invalid length 1, expected struct HttpProxyConfig with 2 elements"},
      {"address-book = [\"x\"]", "invalid length 1, expected struct AddressBookConfig with 2 elements"},
      {"[address-book]\ndefault = 1", "invalid type: integer `1`, expected a string for key `address-book.default`"},
      // tunnels
      {"[[client-tunnels]]\nname = \"a\"\nport = 1", "missing field `destination`"},
      {"[[client-tunnels]]\nport = 1", "missing field `name`"},
      {"[[client-tunnels]]\nname = \"a\"\nport = 70000\ndestination = \"d\"",
       "invalid value: integer `70000`, expected u16 for key `client-tunnels.port`"},
      {"[[client-tunnels]]\nname = \"a\"\nport = -1\ndestination = \"d\"",
       "invalid value: integer `-1`, expected u16 for key `client-tunnels.port`"},
      {"[[client-tunnels]]\nname = \"a\"\nport = \"8080\"\ndestination = \"d\"",
       "invalid type: string \"8080\", expected u16 for key `client-tunnels.port`"},
      {"client-tunnels = [[\"a\", \"127.0.0.1\", 1]]", "invalid length 3, expected struct ClientTunnelConfig with 5 elements"},
      {"client-tunnels = [\"a\"]", "invalid type: string \"a\", expected struct ClientTunnelConfig"},
      {"[[server-tunnels]]\nname = \"s\"\nport = 1", "missing field `destination_path`"},
      {"server-tunnels = [[\"s\", 1]]", "invalid length 2, expected struct ServerTunnelConfig with 3 elements"},
      // metrics, port forwarding, web console
      {"[metrics]", "missing field `port`"},
      {"[metrics]\nport = 70000", "invalid value: integer `70000`, expected u16 for key `metrics.port`"},
      {"metrics = 7788", "invalid type: integer `7788`, expected struct MetricsConfig for key `metrics`"},
      {"metrics = []", "invalid length 0, expected struct MetricsConfig with 1 element"},
      {"[port-forwarding]\nupnp = false\nname = \"x\"", "missing field `nat_pmp`"},
      {"[port-forwarding]\nnat_pmp = \"true\"\nupnp = true\nname = \"x\"",
       "invalid type: string \"true\", expected a boolean for key `port-forwarding.nat_pmp`"},
      {"port-forwarding = [true, false]", "invalid length 2, expected struct PortForwardingConfig with 5 elements"},
      {"[port-forwarding]\nnat_pmp = true\nupnp = true\nname = \"x\"\nnat_pmp_gateway = \"10.0.0.1:0\"",
       "invalid NAT-PMP gateway, expected IPv4 or IPv4:port for key `port-forwarding.nat_pmp_gateway`"},
      {"[port-forwarding]\nnat_pmp = true\nupnp = true\nname = \"x\"\nnat_pmp_gateway = \"gateway.lan\"",
       "invalid NAT-PMP gateway, expected IPv4 or IPv4:port for key `port-forwarding.nat_pmp_gateway`"},
      {"[router-ui]", "missing field `theme`"},
      {"[router-ui]\ntheme = \"dark\"", "missing field `refresh_interval`"},
      {"[router-ui]\ntheme = \"DARK\"\nrefresh_interval = 5",
       "unknown variant `DARK`, expected one of `Light`, `light`, `Dark`, `dark` for key `router-ui.theme`"},
      {"[router-ui]\ntheme = 1\nrefresh_interval = 5", "wanted string or table for key `router-ui.theme`"},
      {"[router-ui]\ntheme = {}\nrefresh_interval = 5", "wanted exactly 1 element, found 0 elements for key `router-ui.theme`"},
      {"[router-ui]\ntheme = \"dark\"\nrefresh_interval = -5",
       "invalid value: integer `-5`, expected usize for key `router-ui.refresh_interval`"},
      {"[router-ui]\ntheme = \"dark\"\nrefresh-interval = 5", "missing field `refresh_interval`"},
  };
  for (const auto& c : cases) {
    auto record = KorvalenConfig::deserialize(c.text);
    // Fatal, because the lines below call error(), which only makes sense on a failed result.
    ASSERT_FALSE(record.ok()) << c.text;
    // Only the start is compared, so a case need not spell out its position. The next check makes
    // sure that one is present.
    EXPECT_TRUE(record.error().starts_with(c.error)) << c.text << "\n   got: " << record.error() << "\nwanted: " << c.error;
    EXPECT_NE(record.error().find(" at line "), std::string::npos) << record.error();
  }
}

TEST(ConfigReader, ErrorsCarryTheValuePositionAndTheFirstFailureInFileOrderWins) {
  // Both ports are out of range, but ntcp2 comes first in the file. Visiting keys alphabetically
  // would reach metrics first and report 99999 instead. The position is that of the value, not the
  // key: in `port = 70000` the digits begin at column 8, and the line is the fourth because the
  // blank one counts.
  auto record = KorvalenConfig::deserialize("caps = \"ok\"\n\n[ntcp2]\nport = 70000\n\n[metrics]\nport = 99999\n");
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "invalid value: integer `70000`, expected u16 for key `ntcp2.port` at line 4 column 8");
}

TEST(ConfigReader, SyntaxErrorsAndRepeatsRejectTheFile) {
  // These fail while the text is being parsed, before any field rule runs. The last number does
  // not fit a 64-bit integer, so it never gets as far as the u8 range check that turns down 256. A
  // table header or key that appears twice is an error in TOML itself.
  for (const char* text : {"caps = ", "[sam]\ntcp_port = 1\nudp_port = 2\n[sam]\ntcp_port = 1\nudp_port = 2",
                           "caps = \"a\"\ncaps = \"b\"", "net_id = 99999999999999999999"}) {
    auto record = KorvalenConfig::deserialize(text);
    ASSERT_FALSE(record.ok()) << text;
    EXPECT_NE(record.error().find("at line"), std::string::npos) << record.error();
  }
}

TEST(ConfigReader, AcceptedForms) {
  // An empty text is a valid config: no top-level key has to be present, not even those listed as
  // required in the reader's field table.
  EXPECT_EQ(read_ok(""), KorvalenConfig{});
  // Unknown and mis-cased keys are skipped at every level.
  EXPECT_EQ(read_ok("Floodfill = true\nallow-local = true\nhttp_proxy = 3\n[ntcp]\nport = \"x\"\n"), KorvalenConfig{});

  // An inline table and a [section] must give equal records, and the unknown key `extra` is
  // skipped although its value is an array.
  const auto inline_form = read_ok("ntcp2 = { port = 1, host = \"10.0.0.1\", publish = true, extra = [1] }");
  const auto section_form = read_ok("[ntcp2]\nport = 1\nhost = \"10.0.0.1\"\npublish = true\n");
  ASSERT_TRUE(inline_form.ntcp2);
  EXPECT_EQ(inline_form, section_form);
  EXPECT_EQ(inline_form.ntcp2->host->to_string(), "10.0.0.1");

  // One document that sets many sections at once, several of them with edge values such as port 0,
  // refresh interval 0 and net_id 0.
  const auto c = read_ok(
      "net_id = 0\ntransit = [500]\n[exploratory]\ninbound_count = 5\n[i2cp]\nport = 0\nhost = \"::1\"\n"
      "[reseed]\nreseed_threshold = 25\n[http-proxy]\nport = 4444\nhost = \"127.0.0.1\"\n[address-book]\n"
      "[router-ui]\ntheme = \"dark\"\nrefresh_interval = 0\n[port-forwarding]\nnat_pmp = false\nupnp = false\nname = \"\"\n");
  EXPECT_EQ(c.net_id, 0);
  // The array form fills fields by position, so 500 lands in max_tunnels, the only field.
  EXPECT_EQ(c.transit, TransitConfig{500});
  // Only the second field is set. The others must stay unset instead of becoming 0.
  EXPECT_EQ(c.exploratory, (ExploratoryConfig{std::nullopt, 5, std::nullopt, std::nullopt}));
  // The i2cp host is kept as a plain string, so an IPv6 address passes here although ntcp2 and
  // ssu2 refuse one.
  EXPECT_EQ(c.i2cp, (I2cpConfig{0, "::1"}));
  EXPECT_EQ(c.reseed, (ReseedConfig{std::nullopt, 25}));
  // A bare section header is enough when a section has no required fields: the section is present,
  // with its fields unset.
  EXPECT_EQ(c.address_book, AddressBookConfig{});
  EXPECT_EQ(c.router_ui, (RouterUiConfig{Theme::Dark, 0, std::nullopt}));
  EXPECT_EQ(c.port_forwarding, (PortForwardingConfig{false, false, ""}));
  // The two gateway keys read back as written, and a gateway without port takes NAT-PMP's 5351.
  const auto pointed = read_ok(
      "[port-forwarding]\nnat_pmp = true\nupnp = true\nname = \"k\"\nnat_pmp_gateway = \"127.0.0.1\"\n"
      "upnp_igd_url = \"http://127.0.0.1:4000/root.xml\"\n");
  EXPECT_EQ(pointed.port_forwarding,
            (PortForwardingConfig{true, true, "k", "127.0.0.1", "http://127.0.0.1:4000/root.xml"}));
  // Writing and reading again must keep the gateway text as it was, without the default port added
  // to it.
  EXPECT_EQ(read_ok(KorvalenConfig::to_toml(pointed).value()), pointed);
  EXPECT_EQ(NatPmpGateway::parse("127.0.0.1"), (NatPmpGateway{{{127, 0, 0, 1}}, 5351}));
  // 65535 is the highest port. The list below holds its neighbour 65536, along with an empty port,
  // a leading zero, a port that is not a number, an address of three parts and an IPv6 address.
  EXPECT_EQ(NatPmpGateway::parse("10.1.2.3:65535"), (NatPmpGateway{{{10, 1, 2, 3}}, 65535}));
  for (const char* bad : {"10.1.2.3:", "10.1.2.3:65536", "10.1.2.3:01", "10.1.2.3:x", "10.1.2:5351", "[::1]:5351"}) {
    EXPECT_FALSE(NatPmpGateway::parse(bad)) << bad;
  }

  EXPECT_EQ(read_ok("net_id = 255").net_id, 255);
  EXPECT_EQ(read_ok("[transit]").transit, TransitConfig{});
  // Transit treats a date as an empty table and has no required field, so the read succeeds. The
  // same value fails for ntcp2, which needs a port.
  EXPECT_EQ(read_ok("transit = 1979-05-27").transit, TransitConfig{});
  // Elements beyond the last field are ignored, whereas too few are an error.
  EXPECT_EQ(read_ok("http-proxy = [4444, \"127.0.0.1\", \"ignored\"]").http_proxy, (HttpProxyConfig{4444, "127.0.0.1"}));
  EXPECT_EQ(read_ok("metrics = [9100]").metrics, MetricsConfig{9100});
  // A theme may also be a table with exactly one key, which names the variant.
  EXPECT_EQ(read_ok("[router-ui]\ntheme = { Light = {} }\nrefresh_interval = 1").router_ui->theme, Theme::Light);
  // An empty list is a value of its own and must not be read as an absent key.
  EXPECT_EQ(read_ok("[reseed]\nhosts = []\nreseed_threshold = 1").reseed->hosts, std::vector<std::string>{});

  // The unknown key `x` inside the first tunnel must not disturb it or the entry that follows.
  const auto tunnels = read_ok(
      "client-tunnels = []\n[[server-tunnels]]\nname = \"s1\"\nport = 80\ndestination_path = \"a.dat\"\nx = 1\n"
      "[[server-tunnels]]\nname = \"s2\"\nport = 81\ndestination_path = \"b.dat\"\n");
  EXPECT_EQ(tunnels.client_tunnels, std::vector<ClientTunnelConfig>{});
  // Stops the test before the list is indexed, in case the section is missing or has the wrong
  // size.
  ASSERT_TRUE(tunnels.server_tunnels);
  ASSERT_EQ(tunnels.server_tunnels->size(), 2u);
  EXPECT_EQ((*tunnels.server_tunnels)[1], (ServerTunnelConfig{"s2", 81, "b.dat"}));

  // One list may mix both forms. The array entry has to give all five values in field order, while
  // the table entry can leave out address and destination_port, which then stay unset.
  const auto positional = read_ok("client-tunnels = [[\"c\", \"0.0.0.0\", 8080, \"dest.i2p\", 80],"
                                  " { name = \"d\", port = 1, destination = \"x.i2p\" }]\n");
  ASSERT_EQ(positional.client_tunnels->size(), 2u);
  EXPECT_EQ((*positional.client_tunnels)[0], (ClientTunnelConfig{"c", "0.0.0.0", 8080, "dest.i2p", 80}));
  EXPECT_EQ((*positional.client_tunnels)[1], (ClientTunnelConfig{"d", std::nullopt, 1, "x.i2p", std::nullopt}));
}

TEST(ConfigWriter, WritesWhatItReads) {
  // The lines below reach into reseed, address_book, router_ui and transit through ->, so they
  // depend on make_default filling in those sections.
  KorvalenConfig c = KorvalenConfig::make_default();
  c.log = "korvalen=debug";
  c.net_id = 7;
  c.exploratory = ExploratoryConfig{1, 2, std::nullopt, 4};
  c.ssu2 = Ssu2Config{9, Ipv4Address{{1, 2, 3, 4}}, false};
  c.reseed->hosts = std::vector<std::string>{};
  // The quotes and the backslash must be escaped on writing, or the text would not read back as
  // the same string.
  c.address_book->subscriptions = std::vector<std::string>{"http://a \"quoted\"\\"};
  c.client_tunnels = std::vector<ClientTunnelConfig>{{"c", std::nullopt, 1, "d", 2}};
  c.server_tunnels = std::vector<ServerTunnelConfig>{{"s", 2, "keys/s.dat"}};
  c.router_ui->port = 7000;
  auto text = KorvalenConfig::to_toml(c);
  ASSERT_TRUE(text.ok());
  // Leaving the empty list out would make it come back as unset, and the comparison below would
  // then fail.
  EXPECT_NE(text->find("hosts = []\n"), std::string::npos);
  EXPECT_EQ(read_ok(*text), c);

  // This is 2^63, one above the largest TOML integer, 9223372036854775807. The field can hold it
  // but the file format cannot, so writing has to fail.
  c.transit->max_tunnels = 9223372036854775808ull;
  EXPECT_FALSE(KorvalenConfig::to_toml(c).ok());
}

TEST(ConfigWriter, PortForwardingDebugText) {
  // The two optional gateway fields are unset and do not appear in the text, and the quote inside
  // the name is escaped.
  EXPECT_EQ((PortForwardingConfig{true, false, "kor\"valen"}).debug_text(),
            "PortForwardingConfig { nat_pmp: true, upnp: false, name: \"kor\\\"valen\" }");
}

}  // namespace
}  // namespace korvalen_cli::config
