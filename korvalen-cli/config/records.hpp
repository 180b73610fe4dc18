#pragma once
// The records of router.toml: the top-level KorvalenConfig and one record per table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen-cli/args/theme.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::config {

using args::Theme;

// The longest text a router info can carry as an option value.
inline constexpr std::size_t kMaxPublishedTextSize = 255;

// The default address-book host list.
inline constexpr std::string_view kDefaultHostsUrl =
    "http://shx5vqsw7usdaunyzr2qmes2fq37oumybpudrd4jjj4e4vk4uusa.b32.i2p/hosts.txt";

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Four decimal numbers 0..255 of one to three digits, no leading zero, joined by ".".
  static std::optional<Ipv4Address> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Ipv4Address&) const = default;
};

struct Ntcp2Config {
  std::uint16_t port = 0;
  std::optional<Ipv4Address> host;
  std::optional<bool> publish;
  bool operator==(const Ntcp2Config&) const = default;
};

struct Ssu2Config {
  std::uint16_t port = 0;
  std::optional<Ipv4Address> host;
  std::optional<bool> publish;
  bool operator==(const Ssu2Config&) const = default;
};

struct TransitConfig {
  std::optional<std::uint64_t> max_tunnels;
  bool operator==(const TransitConfig&) const = default;
};

struct ExploratoryConfig {
  std::optional<std::uint64_t> inbound_len;
  std::optional<std::uint64_t> inbound_count;
  std::optional<std::uint64_t> outbound_len;
  std::optional<std::uint64_t> outbound_count;
  bool operator==(const ExploratoryConfig&) const = default;
};

struct I2cpConfig {
  std::uint16_t port = 0;
  std::optional<std::string> host;
  bool operator==(const I2cpConfig&) const = default;
};

struct SamConfig {
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
  std::optional<std::string> host;
  bool operator==(const SamConfig&) const = default;
};

struct ReseedConfig {
  std::optional<std::vector<std::string>> hosts;
  std::uint64_t reseed_threshold = 0;
  bool operator==(const ReseedConfig&) const = default;
};

struct HttpProxyConfig {
  std::uint16_t port = 0;
  std::string host;
  bool operator==(const HttpProxyConfig&) const = default;
};

struct AddressBookConfig {
  std::optional<std::string> default_url;  // key `default`
  std::optional<std::vector<std::string>> subscriptions;
  bool operator==(const AddressBookConfig&) const = default;
};

struct MetricsConfig {
  std::uint16_t port = 0;
  bool operator==(const MetricsConfig&) const = default;
};

// Where NAT-PMP requests go when the gateway is named instead of found: "IPv4" or "IPv4:port".
struct NatPmpGateway {
  static constexpr std::uint16_t kDefaultPort = 5351;
  Ipv4Address address;
  std::uint16_t port = kDefaultPort;

  static std::optional<NatPmpGateway> parse(std::string_view text);
  bool operator==(const NatPmpGateway&) const = default;
};

struct PortForwardingConfig {
  PortForwardingConfig() = default;
  // The two gateway keys are seldom given; written out they would be noise at every call.
  PortForwardingConfig(bool nat_pmp_, bool upnp_, std::string name_, std::optional<std::string> nat_pmp_gateway_ = std::nullopt,
                       std::optional<std::string> upnp_igd_url_ = std::nullopt)
      : nat_pmp(nat_pmp_), upnp(upnp_), name(std::move(name_)), nat_pmp_gateway(std::move(nat_pmp_gateway_)),
        upnp_igd_url(std::move(upnp_igd_url_)) {}

  bool nat_pmp = false;
  bool upnp = false;
  std::string name;
  // Absent from the default router.toml: no gateway discovery when present.
  std::optional<std::string> nat_pmp_gateway;  // checked by NatPmpGateway::parse when read
  std::optional<std::string> upnp_igd_url;     // the IGD's root description, instead of the SSDP search
  bool operator==(const PortForwardingConfig&) const = default;

  // `PortForwardingConfig { nat_pmp: true, upnp: true, name: "korvalen" }`
  std::string debug_text() const;
};

struct RouterUiConfig {
  Theme theme = Theme::Light;
  std::uint64_t refresh_interval = 0;
  std::optional<std::uint16_t> port;
  bool operator==(const RouterUiConfig&) const = default;
};

struct ClientTunnelConfig {
  std::string name;
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::string destination;
  std::optional<std::uint16_t> destination_port;
  bool operator==(const ClientTunnelConfig&) const = default;
};

struct ServerTunnelConfig {
  std::string name;
  std::uint16_t port = 0;
  std::string destination_path;
  bool operator==(const ServerTunnelConfig&) const = default;
};

// router.toml. Fields in declaration order, which is also the order in which a record is written.
struct KorvalenConfig {
  std::optional<AddressBookConfig> address_book;  // `address-book`
  bool allow_local = false;
  std::optional<std::string> caps;
  std::optional<ExploratoryConfig> exploratory;
  bool floodfill = false;
  std::optional<HttpProxyConfig> http_proxy;  // `http-proxy`
  std::optional<I2cpConfig> i2cp;
  bool insecure_tunnels = false;
  std::optional<std::string> log;
  std::optional<MetricsConfig> metrics;
  std::optional<std::uint8_t> net_id;
  std::optional<Ntcp2Config> ntcp2;
  std::optional<PortForwardingConfig> port_forwarding;  // `port-forwarding`
  std::optional<ReseedConfig> reseed;
  std::optional<SamConfig> sam;
  std::optional<Ssu2Config> ssu2;
  std::optional<TransitConfig> transit;
  std::optional<std::vector<ClientTunnelConfig>> client_tunnels;  // `client-tunnels`
  std::optional<std::vector<ServerTunnelConfig>> server_tunnels;  // `server-tunnels`
  std::optional<RouterUiConfig> router_ui;                        // `router-ui`

  bool operator==(const KorvalenConfig&) const = default;

  // The record written on first run.
  static KorvalenConfig make_default();

  // Reads the whole text of router.toml. The error text tells what is wrong, under which key and
  // where (line and column).
  static korvalen_core::Result<KorvalenConfig, std::string> deserialize(std::string_view text);

  // The TOML text of the record; fails only for a count beyond the TOML integer range.
  static korvalen_core::Result<std::string, std::string> to_toml(const KorvalenConfig& config);
};

}  // namespace korvalen_cli::config
