#pragma once
// The parsed command line of korvalen-cli: seven single options and seven option groups.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvalen-cli/args/definition.hpp"
#include "korvalen-cli/args/theme.hpp"

namespace korvalen_cli::args {

struct TunnelOptions {
  std::optional<std::uint64_t> exploratory_inbound_len;
  std::optional<std::uint64_t> exploratory_inbound_count;
  std::optional<std::uint64_t> exploratory_outbound_len;
  std::optional<std::uint64_t> exploratory_outbound_count;
  bool insecure_tunnels = false;
};

struct ReseedOptions {
  std::optional<std::vector<std::string>> reseed_hosts;
  bool disable_reseed = false;
  std::optional<std::uint64_t> reseed_threshold;
  bool force_reseed = false;
};

struct MetricsOptions {
  std::optional<std::uint16_t> metrics_server_port;
  bool disable_metrics = false;
};

struct HttpProxyOptions {
  std::optional<std::uint16_t> http_proxy_port;
  std::optional<std::string> http_proxy_host;
};

struct TransitOptions {
  std::optional<std::uint64_t> max_transit_tunnels;
  bool disable_transit_tunnels = false;
};

struct PortForwardingOptions {
  bool disable_upnp = false;
  bool disable_nat_pmp = false;
  std::optional<std::string> upnp_name;
};

struct RouterUiOptions {
  bool disable_ui = false;
  std::optional<std::uint64_t> refresh_interval;
  std::optional<Theme> theme;
  std::optional<std::uint16_t> web_ui_port;
};

struct Arguments;
using ParseOutcome = std::variant<Arguments, CommandLineExit>;

struct Arguments {
  std::optional<std::filesystem::path> base_path;
  std::optional<std::string> log;
  bool floodfill = false;
  bool allow_local = false;
  std::optional<std::string> caps;
  std::optional<std::uint8_t> net_id;
  bool overwrite_config = false;
  TunnelOptions tunnel_options;
  ReseedOptions reseed_options;
  MetricsOptions metrics_options;
  HttpProxyOptions http_proxy_options;
  TransitOptions transit_options;
  PortForwardingOptions port_forwarding_options;
  RouterUiOptions router_ui_options;

  // The parser definition: command, version, about text, groups and the 29 options.
  static const CommandDefinition& define();

  // Parses the process's arguments (argv[0] is the program path). Prints help or version and
  // exits with status 0, or prints the rejection and exits with status 2; returns otherwise.
  static Arguments from_parsed(int argc, const char* const* argv);

  // The same without touching the process: `args[0]` is the program path.
  static ParseOutcome parse(std::span<const std::string_view> args);

  // Fills the record from an accepted parse by option identifier.
  static Arguments from_matches(const Matches& matches);
};

}  // namespace korvalen_cli::args
