/*
 * Turns a command line into the typed `Arguments` record. One option table, built once, drives
 * both halves: `parse_matches` checks the words against it and yields strings by identifier, then
 * `from_matches` converts them field by field through small helpers that look up each identifier
 * in the same table. `parse` joins the two and returns either the record or the text and status to
 * end with, while `from_parsed` is the layer above it that prints and exits. A new option needs a
 * table entry, a record field and a line in `from_matches`.
 */
#include "korvalen-cli/args/arguments.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvalen_cli::args {
namespace {

// The definition holds string views throughout, so each text here has to outlive it; string
// literals do.
CommandDefinition build_definition() {
  using K = ValueKind;
  CommandDefinition d;
  d.name = "korvalen-cli";
  d.version = "0.2.0";
  d.about = "An implementation of the I2P protocol stack";
  // Group membership is written twice, in these lists and in the group name of each option below,
  // and the two have to be kept in step. The "Arguments" group lists no members, although the
  // ungrouped options name it.
  d.groups = {
      {"Arguments", {}},
      {"TunnelOptions",
       {"exploratory_inbound_len", "exploratory_inbound_count", "exploratory_outbound_len",
        "exploratory_outbound_count", "insecure_tunnels"}},
      {"ReseedOptions", {"reseed_hosts", "disable_reseed", "reseed_threshold", "force_reseed"}},
      {"MetricsOptions", {"metrics_server_port", "disable_metrics"}},
      {"HttpProxyOptions", {"http_proxy_port", "http_proxy_host"}},
      {"TransitOptions", {"max_transit_tunnels", "disable_transit_tunnels"}},
      {"PortForwardingOptions", {"disable_upnp", "disable_nat_pmp", "upnp_name"}},
      {"RouterUiOptions", {"disable_ui", "refresh_interval", "theme", "web_ui_port"}},
  };
  // Entries are filled by position in the order of the `OptionSpec` fields: identifier, long name,
  // short name, value name, kind, group, help, long help, possible values. The identifier uses
  // underscores and the long name hyphens. Changing an identifier or a kind here also means
  // changing its line in `from_matches`, or `lookup` aborts.
  d.options = {
      {"base_path", "base-path", 'b', "PATH", K::Text, "Arguments",
       "Base path where all i2p-related files are stored",
       {"Base path where all i2p-related files are stored",
        "Defaults to $HOME/.korvalen/ and if it doesn't exist, new directory is created"},
       {}},
      {"log", "log", 'l', "LOG", K::Text, "Arguments", "Logging targets",
       {"Logging targets", "By default, INFO is enabled for all logging targets",
        "Example: -lkorvalen::tunnel=debug,korvalen::sam,korvalen::streaming=trace,korvalen::ntcp2=off",
        "Enables debug logging for tunnels, trace logging for SAM and streaming and turns off logging for NTCP2"},
       {}},
      {"floodfill", "floodfill", 0, "", K::Flag, "Arguments", "Run the router as a floodfill", {}, {}},
      {"allow_local", "allow-local", 0, "", K::Flag, "Arguments", "Allow local addresses", {}, {}},
      {"caps", "caps", 0, "CAPS", K::Published, "Arguments", "Router capabilities", {}, {}},
      {"net_id", "net-id", 0, "NET_ID", K::NetId, "Arguments", "Network ID", {}, {}},
      {"overwrite_config", "overwrite-config", 0, "", K::Flag, "Arguments", "Overwrite configuration", {}, {}},
      {"exploratory_inbound_len", "exploratory-inbound-len", 0, "NUM", K::Unsigned, "TunnelOptions",
       "Length of an inbound exploratory tunnel", {}, {}},
      {"exploratory_inbound_count", "exploratory-inbound-count", 0, "NUM", K::Unsigned, "TunnelOptions",
       "Number of inbound exploratory tunnels", {}, {}},
      {"exploratory_outbound_len", "exploratory-outbound-len", 0, "NUM", K::Unsigned, "TunnelOptions",
       "Length of an outbound exploratory tunnel", {}, {}},
      {"exploratory_outbound_count", "exploratory-outbound-count", 0, "NUM", K::Unsigned, "TunnelOptions",
       "Number of outbound exploratory tunnels", {}, {}},
      {"insecure_tunnels", "insecure-tunnels", 0, "", K::Flag, "TunnelOptions",
       "Allow korvalen to build insecure tunnels",
       {"Allow korvalen to build insecure tunnels", "Disables /16 subnet and maximum tunnel participation checks",
        "Should only be used for testing"},
       {}},
      {"reseed_hosts", "reseed-hosts", 0, "HOST", K::TextList, "ReseedOptions",
       "Comma-separated list of reseed hosts",
       {"Comma-separated list of reseed hosts",
        "Example: --reseed-hosts https://reseed.example.org/,https://seeds.example.net/,"
        "https://i2p-reseed.example.com/"},
       {}},
      {"disable_reseed", "disable-reseed", 0, "", K::Flag, "ReseedOptions",
       "Don't reseed the router even if there aren't enough routers", {}, {}},
      {"reseed_threshold", "reseed-threshold", 0, "RESEED_THRESHOLD", K::Unsigned, "ReseedOptions",
       "Reseed threshold", {}, {}},
      {"force_reseed", "force-reseed", 0, "", K::Flag, "ReseedOptions",
       "Forcibly reseed the router even if there are enough routers", {}, {}},
      {"metrics_server_port", "metrics-server-port", 0, "METRICS_SERVER_PORT", K::Port, "MetricsOptions",
       "Metrics server port", {}, {}},
      {"disable_metrics", "disable-metrics", 0, "", K::Flag, "MetricsOptions", "Disable metrics", {}, {}},
      {"http_proxy_port", "http-proxy-port", 0, "PORT", K::Port, "HttpProxyOptions", "HTTP proxy port",
       {"HTTP proxy port.", "Defaults to 4444"}, {}},
      {"http_proxy_host", "http-proxy-host", 0, "HOST", K::Text, "HttpProxyOptions", "HTTP proxy host",
       {"HTTP proxy host.", "Defaults to 127.0.0.1"}, {}},
      {"max_transit_tunnels", "max-transit-tunnels", 0, "MAX_TUNNELS", K::Unsigned, "TransitOptions",
       "Maximum number of transit tunnels", {}, {}},
      {"disable_transit_tunnels", "disable-transit-tunnels", 0, "", K::Flag, "TransitOptions",
       "Disable transit tunnel manager", {}, {}},
      {"disable_upnp", "disable-upnp", 0, "", K::Flag, "PortForwardingOptions", "Disable UPnP", {}, {}},
      {"disable_nat_pmp", "disable-nat-pmp", 0, "", K::Flag, "PortForwardingOptions", "Disable NAT-PMP", {}, {}},
      {"upnp_name", "upnp-name", 0, "NAME", K::Text, "PortForwardingOptions", "Name for the UPnP client", {}, {}},
      {"disable_ui", "disable-ui", 0, "", K::Flag, "RouterUiOptions", "Disable router UI", {}, {}},
      {"refresh_interval", "refresh-interval", 0, "REFRESH_INTERVAL", K::Unsigned, "RouterUiOptions",
       "Router UI refresh interval",
       {"Router UI refresh interval",
        "How often are events gathered from different subsystem and redrawn in the UI",
        "Unit is seconds and must be at least 1"},
       {}},
      {"theme", "theme", 0, "THEME", K::Theme, "RouterUiOptions", "Router UI theme", {}, {"light", "dark"}},
      {"web_ui_port", "web-ui-port", 0, "PORT", K::Port, "RouterUiOptions", "Router UI port",
       {"Router UI port.", "Has an effect only if web UI was enabled during compilation."}, {}},
  };
  return d;
}

// Lookups by identifier: the definition and the record agree on every identifier and value kind,
// so a mismatch is a programming error.
const std::vector<std::string>* lookup(const Matches& m, std::string_view id, ValueKind kind) {
  // The check runs before the values are read, so a misspelt identifier is caught even when the
  // user never gave that option, instead of passing for an absent one.
  const OptionSpec* option = Arguments::define().find_id(id);
  if (option == nullptr || option->kind != kind) {
    // A string view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "option `%.*s` to exist with its value kind\n", static_cast<int>(id.size()), id.data());
    // Unlike the asserts below, this check also stays in builds with NDEBUG.
    std::abort();
  }
  // Null from here on means only that the option was not given.
  return m.get(id);
}

// Presence alone decides: a given flag holds one empty string, which is not looked at.
bool flag(const Matches& m, std::string_view id) { return lookup(m, id, ValueKind::Flag) != nullptr; }

// Copies the first value, so the result does not depend on `m`. The kind is a parameter because
// `caps` is plain text too but has the kind Published; an entry must hold at least one value.
std::optional<std::string> text(const Matches& m, std::string_view id, ValueKind kind = ValueKind::Text) {
  const auto* values = lookup(m, id, kind);
  if (values == nullptr) return std::nullopt;
  return values->front();
}

// Parses the string a second time with the rule the parser shares, so a failure would mean that
// the two disagree and not that the user typed something wrong. An absent option gives nullopt,
// which keeps it apart from a given 0.
std::optional<std::uint64_t> unsigned_value(const Matches& m, std::string_view id) {
  const auto* values = lookup(m, id, ValueKind::Unsigned);
  if (values == nullptr) return std::nullopt;
  auto parsed = parse_unsigned(values->front());
  assert(std::holds_alternative<std::uint64_t>(parsed) && "accepted value to parse");
  return std::get<std::uint64_t>(parsed);
}

// Reads a number as signed 64-bit and narrows it to T, whose maximum has to equal the upper limit
// of `kind`: uint8_t for NetId (255), uint16_t for Port (65535). A port given as "4444" becomes
// the int64_t 4444, passes 0 <= 4444 <= 65535 and is returned as uint16_t.
template <class T>
std::optional<T> ranged(const Matches& m, std::string_view id, ValueKind kind) {
  const auto* values = lookup(m, id, kind);
  if (values == nullptr) return std::nullopt;
  auto parsed = parse_signed(values->front());
  assert(std::holds_alternative<std::int64_t>(parsed) && "accepted value to parse");
  const auto number = std::get<std::int64_t>(parsed);
  // The cast below would wrap silently outside this range, turning 65536 into 0 for a port.
  assert(number >= 0 && number <= std::numeric_limits<T>::max() && "accepted value to be in range");
  return static_cast<T>(number);
}

}  // namespace

// The local static is built on the first call, even with several threads calling, and the
// reference stays valid until the program ends. `lookup` can therefore call this for every field
// at no real cost.
const CommandDefinition& Arguments::define() {
  static const CommandDefinition definition = build_definition();
  return definition;
}

// Fills in no defaults: an option left out stays nullopt or false, so the caller can tell it from
// one that was given. The HTTP proxy port, for instance, stays empty here although its help text
// names 4444.
Arguments Arguments::from_matches(const Matches& m) {
  Arguments a;
  if (auto path = text(m, "base_path")) a.base_path = std::filesystem::path(*path);
  a.log = text(m, "log");
  a.floodfill = flag(m, "floodfill");
  a.allow_local = flag(m, "allow_local");
  a.caps = text(m, "caps", ValueKind::Published);
  a.net_id = ranged<std::uint8_t>(m, "net_id", ValueKind::NetId);
  a.overwrite_config = flag(m, "overwrite_config");

  a.tunnel_options.exploratory_inbound_len = unsigned_value(m, "exploratory_inbound_len");
  a.tunnel_options.exploratory_inbound_count = unsigned_value(m, "exploratory_inbound_count");
  a.tunnel_options.exploratory_outbound_len = unsigned_value(m, "exploratory_outbound_len");
  a.tunnel_options.exploratory_outbound_count = unsigned_value(m, "exploratory_outbound_count");
  a.tunnel_options.insecure_tunnels = flag(m, "insecure_tunnels");

  // Takes the whole list, where the other options use only their first value.
  if (const auto* hosts = lookup(m, "reseed_hosts", ValueKind::TextList)) a.reseed_options.reseed_hosts = *hosts;
  a.reseed_options.disable_reseed = flag(m, "disable_reseed");
  a.reseed_options.reseed_threshold = unsigned_value(m, "reseed_threshold");
  a.reseed_options.force_reseed = flag(m, "force_reseed");

  a.metrics_options.metrics_server_port = ranged<std::uint16_t>(m, "metrics_server_port", ValueKind::Port);
  a.metrics_options.disable_metrics = flag(m, "disable_metrics");

  a.http_proxy_options.http_proxy_port = ranged<std::uint16_t>(m, "http_proxy_port", ValueKind::Port);
  a.http_proxy_options.http_proxy_host = text(m, "http_proxy_host");

  a.transit_options.max_transit_tunnels = unsigned_value(m, "max_transit_tunnels");
  a.transit_options.disable_transit_tunnels = flag(m, "disable_transit_tunnels");

  a.port_forwarding_options.disable_upnp = flag(m, "disable_upnp");
  a.port_forwarding_options.disable_nat_pmp = flag(m, "disable_nat_pmp");
  a.port_forwarding_options.upnp_name = text(m, "upnp_name");

  a.router_ui_options.disable_ui = flag(m, "disable_ui");
  a.router_ui_options.refresh_interval = unsigned_value(m, "refresh_interval");
  if (const auto* theme = lookup(m, "theme", ValueKind::Theme)) {
    // Anything but "dark" becomes Light, which relies on the parser having let through just the
    // two names of the Theme kind.
    a.router_ui_options.theme = theme->front() == "dark" ? Theme::Dark : Theme::Light;
  }
  a.router_ui_options.web_ui_port = ranged<std::uint16_t>(m, "web_ui_port", ValueKind::Port);
  return a;
}

// Help and version requests take the same exit path as rejected input, so a caller has to check
// which alternative it got before using the record.
ParseOutcome Arguments::parse(std::span<const std::string_view> args) {
  auto parsed = parse_matches(define(), args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return std::move(*exit);
  return from_matches(std::get<Matches>(parsed));
}

Arguments Arguments::from_parsed(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // A negative `argc` would turn into a huge size in the cast, so it reserves nothing, and the
  // loop then adds nothing.
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // These views point into `argv` without copying; the record built from them owns its strings.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = parse(args);
  if (auto* exit = std::get_if<CommandLineExit>(&outcome)) {
    // Writes by length, so the text goes out exactly as prepared, with no format characters
    // interpreted and no line feed added. Either part may be empty.
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Does not return, so the line below is reached only when the outcome holds a record.
    // Destructors of local objects, here and in the callers, do not run.
    std::exit(exit->status);
  }
  return std::get<Arguments>(std::move(outcome));
}

}  // namespace korvalen_cli::args
