/*
 * Translates the resolved program configuration into the router core's record, section by section.
 * A section missing from the source is left as the new record initialises it, and a missing host
 * or tunnel number inside a present section stays empty, so no default is chosen here. The
 * argument is taken by value, which lets the closing lines move the stored router infos and
 * profiles instead of copying them.
 */
#include "korvalen-cli/startup/router_config.hpp"

#include <algorithm>

namespace korvalen_cli::startup {
namespace {

namespace core = korvalen_core::config;
using korvalen_base::net::IpAddr;

std::optional<IpAddr> ip_of(const std::optional<config::Ipv4Address>& host) {
  if (!host) return std::nullopt;
  return IpAddr::v4(host->octets);
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const korvalen_core::crypto::SecretBytes<N>& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.data(), N, out.begin());
  return out;
}

// Absent stays absent instead of turning into 0, so the core can tell an unset length from a
// configured one: 0 gives 0, 3 gives 3, and no value gives no value.
std::optional<std::size_t> size_of(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

}  // namespace

core::RouterConfig into_router_config(config::Config config) {
  core::RouterConfig out;
  if (config.ntcp2_config) {
    const auto& c = *config.ntcp2_config;
    // The braces match values to fields by position, so this order has to follow the core's
    // declaration.
    out.ntcp2 = core::Ntcp2Config{c.port, ip_of(c.host), c.publish, c.key, array_of(c.iv)};
  }
  if (config.ssu2_config) {
    const auto& c = *config.ssu2_config;
    out.ssu2 = core::Ssu2Config{c.port, ip_of(c.host), c.publish, c.static_key, array_of(c.intro_key)};
  }
  if (config.i2cp_config) out.i2cp = core::I2cpConfig{config.i2cp_config->host, config.i2cp_config->port};
  if (config.sam_config) {
    out.sam = core::SamConfig{config.sam_config->host, config.sam_config->tcp_port, config.sam_config->udp_port};
  }
  if (config.metrics) out.metrics = core::MetricsConfig{config.metrics->port};
  if (config.exploratory) {
    const auto& e = *config.exploratory;
    out.exploratory = core::ExploratoryConfig{size_of(e.inbound_len), size_of(e.inbound_count), size_of(e.outbound_len),
                                              size_of(e.outbound_count)};
  }
  if (config.transit) out.transit = core::TransitConfig{size_of(config.transit->max_tunnels)};
  // The refresh interval is the one console setting the core receives; setup keeps its own copy of
  // the whole record for the web console.
  if (config.router_ui) out.refresh_interval = config.router_ui->refresh_interval;
  out.net_id = config.net_id;
  out.caps = std::move(config.caps);
  out.floodfill = config.floodfill;
  out.insecure_tunnels = config.insecure_tunnels;
  out.allow_local = config.allow_local;
  out.static_key = korvalen_core::crypto::SecretBytes<32>(config.static_key.bytes());
  out.signing_key = config.signing_key.seed();
  out.router_info = std::move(config.router_info);
  out.routers = std::move(config.routers);
  out.profiles = std::move(config.profiles);
  return out;
}

}  // namespace korvalen_cli::startup
