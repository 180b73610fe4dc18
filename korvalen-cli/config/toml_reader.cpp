// KorvalenConfig::deserialize and the table readers.
#include <fmt/format.h>

#include "korvalen-cli/config/records.hpp"
#include "korvalen-cli/config/toml_struct.hpp"
#include "korvalen-cli/toml/document.hpp"

namespace korvalen_cli::config {
namespace toml_read {

// Returns the table's entries by their place in the text, since toml::table iterates in key order.
// The caller stops at the first error, so this order decides which one the user sees. The pointers
// refer into the table, which must outlive the result and stay unchanged meanwhile.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  out.reserve(table.size());
  for (const auto& [key, value] : table) out.emplace_back(&key, &value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

}  // namespace toml_read

namespace {

using namespace toml_read;

// One rule list serves both transport records, which works because each has members called port,
// host and publish.
template <class R>
auto transport_fields() {
  // The order counts: the array form is matched to the fields by position, and a missing required
  // field is reported in this order.
  return std::vector<FieldRule<R>>{
      required("port", &R::port, read_u16),
      optional("host", &R::host, read_ipv4),
      optional("publish", &R::publish, read_bool),
  };
}

Read<Ntcp2Config> read_ntcp2(const toml::node& n) {
  // Built on the first call and reused after that; C++ makes the initialisation of a
  // function-local static thread-safe.
  static const auto fields = transport_fields<Ntcp2Config>();
  // The struct name appears in error messages. AsEmptyTable makes a date count as a table without
  // keys, so here it ends in a missing `port`.
  return read_struct(n, "Ntcp2Config", fields, DateTimeRule::AsEmptyTable);
}

Read<Ssu2Config> read_ssu2(const toml::node& n) {
  static const auto fields = transport_fields<Ssu2Config>();
  return read_struct(n, "Ssu2Config", fields, DateTimeRule::AsEmptyTable);
}

Read<TransitConfig> read_transit(const toml::node& n) {
  // With nothing required, an empty [transit] section is valid, but an empty array is refused
  // because it has 0 elements instead of 1.
  static const std::vector<FieldRule<TransitConfig>> fields{optional("max_tunnels", &TransitConfig::max_tunnels, read_usize)};
  return read_struct(n, "TransitConfig", fields, DateTimeRule::AsEmptyTable);
}

Read<ExploratoryConfig> read_exploratory(const toml::node& n) {
  using E = ExploratoryConfig;
  static const std::vector<FieldRule<E>> fields{
      optional("inbound_len", &E::inbound_len, read_usize),
      optional("inbound_count", &E::inbound_count, read_usize),
      optional("outbound_len", &E::outbound_len, read_usize),
      optional("outbound_count", &E::outbound_count, read_usize),
  };
  return read_struct(n, "ExploratoryConfig", fields, DateTimeRule::AsEmptyTable);
}

Read<I2cpConfig> read_i2cp(const toml::node& n) {
  // The host is read as plain text, with no address check, unlike the transport hosts.
  static const std::vector<FieldRule<I2cpConfig>> fields{
      required("port", &I2cpConfig::port, read_u16),
      optional("host", &I2cpConfig::host, read_string),
  };
  return read_struct(n, "I2cpConfig", fields, DateTimeRule::AsEmptyTable);
}

Read<SamConfig> read_sam(const toml::node& n) {
  static const std::vector<FieldRule<SamConfig>> fields{
      required("tcp_port", &SamConfig::tcp_port, read_u16),
      required("udp_port", &SamConfig::udp_port, read_u16),
      optional("host", &SamConfig::host, read_string),
  };
  return read_struct(n, "SamConfig", fields, DateTimeRule::AsEmptyTable);
}

Read<ReseedConfig> read_reseed(const toml::node& n) {
  static const std::vector<FieldRule<ReseedConfig>> fields{
      optional("hosts", &ReseedConfig::hosts, read_string_list),
      required("reseed_threshold", &ReseedConfig::reseed_threshold, read_usize),
  };
  // No date rule is passed, so a date is refused as a wrong type instead of counting as an empty
  // table.
  return read_struct(n, "ReseedConfig", fields);
}

Read<HttpProxyConfig> read_http_proxy(const toml::node& n) {
  static const std::vector<FieldRule<HttpProxyConfig>> fields{
      required("port", &HttpProxyConfig::port, read_u16),
      required("host", &HttpProxyConfig::host, read_string),
  };
  return read_struct(n, "HttpProxyConfig", fields);
}

Read<AddressBookConfig> read_address_book(const toml::node& n) {
  // The file key is `default`, a C++ keyword, so the member needs another name.
  static const std::vector<FieldRule<AddressBookConfig>> fields{
      optional("default", &AddressBookConfig::default_url, read_string),
      optional("subscriptions", &AddressBookConfig::subscriptions, read_string_list),
  };
  return read_struct(n, "AddressBookConfig", fields);
}

Read<MetricsConfig> read_metrics(const toml::node& n) {
  static const std::vector<FieldRule<MetricsConfig>> fields{required("port", &MetricsConfig::port, read_u16)};
  return read_struct(n, "MetricsConfig", fields);
}

// Parses the text only to check it and returns the string as written. The port that parsing fills
// in, 5351 when none is given, therefore does not end up in the config or in a file written from
// it.
Read<std::string> read_nat_pmp_gateway(const toml::node& n) {
  auto text = read_string(n);
  // A value that is not a string keeps its own type error and is not reported as a bad gateway.
  if (!text) return text;
  if (!NatPmpGateway::parse(*text)) return korvalen_core::err(at(n, "invalid NAT-PMP gateway, expected IPv4 or IPv4:port"));
  return text;
}

Read<PortForwardingConfig> read_port_forwarding(const toml::node& n) {
  using P = PortForwardingConfig;
  static const std::vector<FieldRule<P>> fields{
      required("nat_pmp", &P::nat_pmp, read_bool),
      required("upnp", &P::upnp, read_bool),
      required("name", &P::name, read_string),
      optional("nat_pmp_gateway", &P::nat_pmp_gateway, read_nat_pmp_gateway),
      optional("upnp_igd_url", &P::upnp_igd_url, read_string),
  };
  return read_struct(n, "PortForwardingConfig", fields);
}

Read<RouterUiConfig> read_router_ui(const toml::node& n) {
  using U = RouterUiConfig;
  // The theme comes first, so an empty [router-ui] section reports `theme` as missing before
  // `refresh_interval`.
  static const std::vector<FieldRule<U>> fields{
      required("theme", &U::theme, read_theme),
      required("refresh_interval", &U::refresh_interval, read_usize),
      optional("port", &U::port, read_u16),
  };
  return read_struct(n, "RouterUiConfig", fields);
}

Read<std::vector<ClientTunnelConfig>> read_client_tunnels(const toml::node& n) {
  using C = ClientTunnelConfig;
  // An entry in array form must hold all five values, although address and destination_port may be
  // left out of a table.
  static const std::vector<FieldRule<C>> fields{
      required("name", &C::name, read_string),
      optional("address", &C::address, read_string),
      required("port", &C::port, read_u16),
      required("destination", &C::destination, read_string),
      optional("destination_port", &C::destination_port, read_u16),
  };
  // Reads a sequence of such structs. Errors inside an entry name the list and the field but no
  // index, as in `client-tunnels.port`.
  return read_struct_list(n, "ClientTunnelConfig", fields);
}

Read<std::vector<ServerTunnelConfig>> read_server_tunnels(const toml::node& n) {
  using S = ServerTunnelConfig;
  static const std::vector<FieldRule<S>> fields{
      required("name", &S::name, read_string),
      required("port", &S::port, read_u16),
      required("destination_path", &S::destination_path, read_string),
  };
  return read_struct_list(n, "ServerTunnelConfig", fields);
}

// Maps each top-level key to its member and reader. Keys must match exactly, and hyphens and
// underscores are mixed: `http-proxy` is known, `http_proxy` is not. Marking a key as required
// does not force it to be present here, because deserialize only visits keys found in the file.
const std::vector<FieldRule<KorvalenConfig>>& top_level_fields() {
  using K = KorvalenConfig;
  static const std::vector<FieldRule<K>> fields{
      optional("address-book", &K::address_book, read_address_book),
      required("allow_local", &K::allow_local, read_bool),
      optional("caps", &K::caps, read_published_string),
      optional("exploratory", &K::exploratory, read_exploratory),
      required("floodfill", &K::floodfill, read_bool),
      optional("http-proxy", &K::http_proxy, read_http_proxy),
      optional("i2cp", &K::i2cp, read_i2cp),
      required("insecure_tunnels", &K::insecure_tunnels, read_bool),
      optional("log", &K::log, read_string),
      optional("metrics", &K::metrics, read_metrics),
      optional("net_id", &K::net_id, read_u8),
      optional("ntcp2", &K::ntcp2, read_ntcp2),
      optional("port-forwarding", &K::port_forwarding, read_port_forwarding),
      optional("reseed", &K::reseed, read_reseed),
      optional("sam", &K::sam, read_sam),
      optional("ssu2", &K::ssu2, read_ssu2),
      optional("transit", &K::transit, read_transit),
      optional("client-tunnels", &K::client_tunnels, read_client_tunnels),
      optional("server-tunnels", &K::server_tunnels, read_server_tunnels),
      optional("router-ui", &K::router_ui, read_router_ui),
  };
  return fields;
}

}  // namespace

// Works in two stages: the whole text is parsed as TOML, then each known key is handed to its
// reader in file order. The first failure ends the read and no partly filled config is returned.
korvalen_core::Result<KorvalenConfig, std::string> KorvalenConfig::deserialize(std::string_view text) {
  auto parsed = toml_text::parse_document(text);
  if (!parsed) {
    const auto& error = parsed.error();
    return korvalen_core::err(fmt::format("{} at line {} column {}", error.description, error.line, error.column));
  }
  // Keys absent from the file leave their members as they are here, so an empty text yields a
  // default config.
  KorvalenConfig config;
  const auto& fields = top_level_fields();
  for (const auto& entry : entries_in_file_order(*parsed)) {
    const std::string_view key = entry.first->str();
    auto it = std::find_if(fields.begin(), fields.end(), [key](const auto& f) { return f.key == key; });
    // Unknown keys are skipped without looking at their values, so a misspelled name gives no
    // error.
    if (it == fields.end()) continue;
    // A reader stores its value in config and returns an error only on failure, so a true result
    // here means the value was refused.
    if (auto error = it->read(*entry.second, config)) {
      // The section's own key goes in front of the path built by the nested reader: `port` inside
      // [ntcp2] is then reported as `ntcp2.port`.
      error->path.insert(error->path.begin(), std::string(it->key));
      return korvalen_core::err(error->text());
    }
  }
  return config;
}

}  // namespace korvalen_cli::config
