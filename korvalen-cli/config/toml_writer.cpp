// KorvalenConfig::to_toml, the default record and the debug text of the port-forwarding table.
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "korvalen-cli/config/records.hpp"

namespace korvalen_cli::config {
namespace {

// Gives a TOML basic string, quotes included. Bytes are taken as unsigned, so UTF-8 bytes from
// 0x80 up do not compare as below 0x20 and pass through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Collects the document as text in call order. It does not track which table is open, so the
// caller must write a table's keys straight after its header. Errors are kept until finish(),
// which spares the caller a check after each key.
class Writer {
 public:
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void string(std::string_view key, std::string_view value) { line(key, quoted(value)); }
  void integer(std::string_view key, std::uint64_t value) {
    // The limit is the signed 64-bit maximum, the integer type the config readers take from a
    // node. A larger value writes no line, and only the first such error is kept, though later
    // keys are still processed.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (!error_) error_ = fmt::format("out-of-range value for `{}`: {}", key, value);
      return;
    }
    line(key, fmt::format("{}", value));
  }
  // An empty list still gives a line, `key = []`, which keeps it distinct from an absent key.
  void strings(std::string_view key, const std::vector<std::string>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ", ";
      text += quoted(values[i]);
    }
    line(key, text + "]");
  }
  void header(std::string_view key) { out_ += fmt::format("\n[{}]\n", key); }
  void array_header(std::string_view key) { out_ += fmt::format("\n[[{}]]\n", key); }

  // Callable only on an rvalue, because it moves the text or the error out of the writer. Any
  // recorded error discards the whole text, so a partial document is never returned.
  korvalen_core::Result<std::string, std::string> finish() && {
    if (error_) return korvalen_core::err(std::move(*error_));
    return std::move(out_);
  }

 private:
  void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }

  std::string out_;
  std::optional<std::string> error_;
};

void write_u16(Writer& w, std::string_view key, std::uint16_t v) { w.integer(key, v); }

}  // namespace

korvalen_core::Result<std::string, std::string> KorvalenConfig::to_toml(const KorvalenConfig& c) {
  Writer w;
  // These root keys must come before the first header: in TOML, a key after a header belongs to
  // that table. A new top-level scalar has to be added in this block.
  w.boolean("allow_local", c.allow_local);
  if (c.caps) w.string("caps", *c.caps);
  w.boolean("floodfill", c.floodfill);
  w.boolean("insecure_tunnels", c.insecure_tunnels);
  if (c.log) w.string("log", *c.log);
  if (c.net_id) w.integer("net_id", *c.net_id);

  if (c.address_book) {
    w.header("address-book");
    if (c.address_book->default_url) w.string("default", *c.address_book->default_url);
    if (c.address_book->subscriptions) w.strings("subscriptions", *c.address_book->subscriptions);
  }
  if (c.exploratory) {
    // The header is written even when no field below is set, so a present but empty table does not
    // turn into an absent one.
    w.header("exploratory");
    const auto& e = *c.exploratory;
    if (e.inbound_len) w.integer("inbound_len", *e.inbound_len);
    if (e.inbound_count) w.integer("inbound_count", *e.inbound_count);
    if (e.outbound_len) w.integer("outbound_len", *e.outbound_len);
    if (e.outbound_count) w.integer("outbound_count", *e.outbound_count);
  }
  if (c.http_proxy) {
    w.header("http-proxy");
    write_u16(w, "port", c.http_proxy->port);
    w.string("host", c.http_proxy->host);
  }
  if (c.i2cp) {
    w.header("i2cp");
    write_u16(w, "port", c.i2cp->port);
    if (c.i2cp->host) w.string("host", *c.i2cp->host);
  }
  if (c.metrics) {
    w.header("metrics");
    write_u16(w, "port", c.metrics->port);
  }
  // Shared by ntcp2 and ssu2, so both tables keep the same keys in the same order. The address is
  // written as a dotted, quoted string, the form read_ipv4 accepts.
  const auto transport = [&](std::string_view key, std::uint16_t port, const std::optional<Ipv4Address>& host,
                             const std::optional<bool>& publish) {
    w.header(key);
    write_u16(w, "port", port);
    if (host) w.string("host", host->to_string());
    if (publish) w.boolean("publish", *publish);
  };
  if (c.ntcp2) transport("ntcp2", c.ntcp2->port, c.ntcp2->host, c.ntcp2->publish);
  if (c.port_forwarding) {
    w.header("port-forwarding");
    w.boolean("nat_pmp", c.port_forwarding->nat_pmp);
    w.boolean("upnp", c.port_forwarding->upnp);
    w.string("name", c.port_forwarding->name);
    if (c.port_forwarding->nat_pmp_gateway) w.string("nat_pmp_gateway", *c.port_forwarding->nat_pmp_gateway);
    if (c.port_forwarding->upnp_igd_url) w.string("upnp_igd_url", *c.port_forwarding->upnp_igd_url);
  }
  if (c.reseed) {
    w.header("reseed");
    if (c.reseed->hosts) w.strings("hosts", *c.reseed->hosts);
    w.integer("reseed_threshold", c.reseed->reseed_threshold);
  }
  if (c.sam) {
    w.header("sam");
    write_u16(w, "tcp_port", c.sam->tcp_port);
    write_u16(w, "udp_port", c.sam->udp_port);
    if (c.sam->host) w.string("host", *c.sam->host);
  }
  if (c.ssu2) transport("ssu2", c.ssu2->port, c.ssu2->host, c.ssu2->publish);
  if (c.transit) {
    w.header("transit");
    if (c.transit->max_tunnels) w.integer("max_tunnels", *c.transit->max_tunnels);
  }
  if (c.client_tunnels) {
    // Each tunnel opens its own [[...]] element, and the keys after it belong to that one. An
    // empty list writes nothing and looks the same in the text as an absent list.
    for (const auto& t : *c.client_tunnels) {
      w.array_header("client-tunnels");
      w.string("name", t.name);
      if (t.address) w.string("address", *t.address);
      write_u16(w, "port", t.port);
      w.string("destination", t.destination);
      if (t.destination_port) write_u16(w, "destination_port", *t.destination_port);
    }
  }
  if (c.server_tunnels) {
    for (const auto& t : *c.server_tunnels) {
      w.array_header("server-tunnels");
      w.string("name", t.name);
      write_u16(w, "port", t.port);
      w.string("destination_path", t.destination_path);
    }
  }
  if (c.router_ui) {
    w.header("router-ui");
    // Both spellings are among those read_theme accepts. Any value other than Dark is written as
    // Light, so a new theme needs its own case here.
    w.string("theme", c.router_ui->theme == Theme::Dark ? "Dark" : "Light");
    w.integer("refresh_interval", c.router_ui->refresh_interval);
    if (c.router_ui->port) write_u16(w, "port", *c.router_ui->port);
  }
  return std::move(w).finish();
}

// Members not assigned here, such as ssu2 and exploratory, keep the state the record starts with.
// The braced values go by position: swapping the two SAM numbers, for instance, would still
// compile.
KorvalenConfig KorvalenConfig::make_default() {
  KorvalenConfig c;
  c.address_book = AddressBookConfig{std::string(kDefaultHostsUrl), std::nullopt};
  c.caps = "XR";
  c.http_proxy = HttpProxyConfig{4444, "127.0.0.1"};
  c.i2cp = I2cpConfig{7654, std::nullopt};
  c.metrics = MetricsConfig{7788};
  c.ntcp2 = Ntcp2Config{25115, std::nullopt, true};
  c.port_forwarding = PortForwardingConfig{true, true, "korvalen"};
  c.reseed = ReseedConfig{std::nullopt, 25};
  c.sam = SamConfig{7656, 7655, std::nullopt};
  c.transit = TransitConfig{1000};
  c.router_ui = RouterUiConfig{Theme::Dark, 5, std::nullopt};
  return c;
}

// Strings go through the same escaping as the TOML output, so a quote or line break in a name
// cannot break the one-line form. With neither optional text set, the default values give
// `PortForwardingConfig { nat_pmp: true, upnp: true, name: "korvalen" }`.
std::string PortForwardingConfig::debug_text() const {
  std::string text = fmt::format("PortForwardingConfig {{ nat_pmp: {}, upnp: {}, name: {}", nat_pmp, upnp, quoted(name));
  if (nat_pmp_gateway) text += fmt::format(", nat_pmp_gateway: {}", quoted(*nat_pmp_gateway));
  if (upnp_igd_url) text += fmt::format(", upnp_igd_url: {}", quoted(*upnp_igd_url));
  return text + " }";
}

}  // namespace korvalen_cli::config
