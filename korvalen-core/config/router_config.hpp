#pragma once
// RouterConfig: everything the router library is told at start-up. The front end fills it
// from router.toml, the command line, its key files and what it found on disk; every absent
// optional part switches a feature off or selects the default named beside it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/secret.hpp"
#include "korvalen-core/profile/profile.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::config {

struct Ntcp2Config {
  std::uint16_t port = 0;  // 0 lets the system choose
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish = false;  // only with a host
  crypto::SecretBytes<32> key;
  std::array<std::uint8_t, 16> iv{};
};

struct Ssu2Config {
  std::uint16_t port = 0;
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish = false;
  crypto::SecretBytes<32> static_key;
  std::array<std::uint8_t, 32> intro_key{};
};

struct I2cpConfig {
  std::string host;  // an IP address
  std::uint16_t port = 0;
};

struct SamConfig {
  std::string host;  // an IP address
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
};

struct MetricsConfig {
  std::uint16_t port = 0;
};

// Hop counts default to 2, tunnel counts to 3, each on its own.
struct ExploratoryConfig {
  std::optional<std::size_t> inbound_len;
  std::optional<std::size_t> inbound_count;
  std::optional<std::size_t> outbound_len;
  std::optional<std::size_t> outbound_count;
};

struct TransitConfig {
  std::optional<std::size_t> max_tunnels;
};

struct RouterConfig {
  std::optional<Ntcp2Config> ntcp2;
  std::optional<Ssu2Config> ssu2;
  std::optional<I2cpConfig> i2cp;
  std::optional<SamConfig> sam;
  std::optional<MetricsConfig> metrics;
  std::optional<ExploratoryConfig> exploratory;
  // Absent: transit tunnels disabled (and "G" in the published caps).
  std::optional<TransitConfig> transit;
  // Seconds between status snapshots; absent gives 10, 0 is replaced by 10 with a warning.
  std::optional<std::uint64_t> refresh_interval;
  std::optional<std::uint8_t> net_id;
  std::optional<std::string> caps;
  bool floodfill = false;
  bool insecure_tunnels = false;
  bool allow_local = false;
  // Absent keys are drawn afresh at every start.
  std::optional<crypto::SecretBytes<32>> static_key;
  std::optional<crypto::SecretBytes<32>> signing_key;
  // The local router info stored at the previous run; its identity is reused when its keys
  // are the ones above.
  std::optional<std::vector<std::uint8_t>> router_info;
  std::vector<std::vector<std::uint8_t>> routers;
  std::vector<std::pair<std::string, profile::Profile>> profiles;
};

}  // namespace korvalen_core::config
