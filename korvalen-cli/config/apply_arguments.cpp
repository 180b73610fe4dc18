// Command-line options over the configuration read from router.toml, in memory only.
#include "korvalen-cli/config/config.hpp"

namespace korvalen_cli::config {

// Works on its own copy of the configuration and returns it. Options not given leave the loaded
// values alone, and the plain flags can only switch a setting on, never off.
Config Config::apply_arguments(Config c, const args::Arguments& a) {
  if (a.floodfill) c.floodfill = true;
  if (a.tunnel_options.insecure_tunnels) c.insecure_tunnels = true;
  if (a.allow_local) c.allow_local = true;

  // Disabling wins over a port given on the same line.
  if (a.metrics_options.disable_metrics) {
    c.metrics.reset();
  } else if (a.metrics_options.metrics_server_port) {
    c.metrics = MetricsConfig{*a.metrics_options.metrics_server_port};
  }

  if (a.caps) c.caps = a.caps;
  if (a.net_id) c.net_id = a.net_id;
  if (a.log) c.log = a.log;

  const auto& reseed = a.reseed_options;
  if (reseed.reseed_hosts) {
    if (c.reseed) {
      c.reseed->hosts = reseed.reseed_hosts;
    } else {
      // Hosts without an existing table bring a threshold of 25, which a threshold option then
      // overwrites.
      c.reseed = ReseedConfig{reseed.reseed_hosts, 25};
    }
  }
  if (reseed.reseed_threshold) {
    // The 0 is only a filler, replaced on the next line.
    if (!c.reseed) c.reseed = ReseedConfig{std::nullopt, 0};
    c.reseed->reseed_threshold = *reseed.reseed_threshold;
  }
  // Comes after hosts and threshold, so that disabling also drops a table they have just created.
  if (reseed.disable_reseed) c.reseed.reset();

  const auto& proxy = a.http_proxy_options;
  if (c.http_proxy) {
    if (proxy.http_proxy_port) c.http_proxy->port = *proxy.http_proxy_port;
    if (proxy.http_proxy_host) c.http_proxy->host = *proxy.http_proxy_host;
  } else if (proxy.http_proxy_port && proxy.http_proxy_host) {
    c.http_proxy = HttpProxyConfig{*proxy.http_proxy_port, *proxy.http_proxy_host};
  }

  const auto& tunnels = a.tunnel_options;
  // The table exists from here on, even if no tunnel option was given.
  if (!c.exploratory) c.exploratory = ExploratoryConfig{};
  if (tunnels.exploratory_inbound_len) c.exploratory->inbound_len = tunnels.exploratory_inbound_len;
  if (tunnels.exploratory_inbound_count) c.exploratory->inbound_count = tunnels.exploratory_inbound_count;
  if (tunnels.exploratory_outbound_len) c.exploratory->outbound_len = tunnels.exploratory_outbound_len;
  if (tunnels.exploratory_outbound_count) c.exploratory->outbound_count = tunnels.exploratory_outbound_count;

  if (a.transit_options.max_transit_tunnels) c.transit = TransitConfig{a.transit_options.max_transit_tunnels};
  if (a.transit_options.disable_transit_tunnels) c.transit.reset();

  // Port forwarding and router UI options adjust an existing table but never create one.
  if (c.port_forwarding) {
    const auto& pf = a.port_forwarding_options;
    if (pf.disable_upnp) c.port_forwarding->upnp = false;
    if (pf.disable_nat_pmp) c.port_forwarding->nat_pmp = false;
    if (pf.upnp_name) c.port_forwarding->name = *pf.upnp_name;
  }

  if (c.router_ui) {
    const auto& ui = a.router_ui_options;
    if (ui.theme) c.router_ui->theme = *ui.theme;
    if (ui.refresh_interval) c.router_ui->refresh_interval = *ui.refresh_interval;
    if (ui.web_ui_port) c.router_ui->port = ui.web_ui_port;
    // Must stay last in this block, since the lines above write through the table it removes.
    if (ui.disable_ui) c.router_ui.reset();
  }
  return c;
}

}  // namespace korvalen_cli::config
