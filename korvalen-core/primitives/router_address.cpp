/*
 * Reads, writes and builds the transport addresses of a router. Parsing reduces the style text to
 * a transport kind and derives a socket address from the options, which stay the source for the
 * wire. The builders share make_address for the common options and add to it what each transport
 * needs. The socket address itself is never serialized; only "host" and "port" options carry it to
 * others.
 */
#include "korvalen-core/primitives/router_address.hpp"

#include <string>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/utf8.hpp"
#include "korvalen-core/primitives/wire.hpp"

namespace korvalen_core::primitives {

namespace {

using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;

// Lower cost is preferred in I2P, so the published addresses rank ahead of the unpublished ones.
constexpr std::uint8_t kUnpublishedCost = 14;
constexpr std::uint8_t kPublishedNtcp2Cost = 3;
constexpr std::uint8_t kPublishedSsu2Cost = 8;

// Matches prefixes: "SSU" and "SSU2" both give Ssu2, while "NTCP" without the 2 gives nothing. The
// text itself is not kept, so writing uses the name from transport_style.
std::optional<TransportKind> transport_from_style(std::string_view style) noexcept {
  if (style.size() >= 3 && style.substr(0, 3) == "SSU") return TransportKind::Ssu2;
  if (style.size() >= 5 && style.substr(0, 5) == "NTCP2") return TransportKind::Ntcp2;
  return std::nullopt;
}

// A missing or unreadable host or port only leaves the address without a socket address; it does
// not make parse refuse it.
std::optional<SocketAddr> socket_address_from(const Mapping& options) {
  const Str* host = options.get("host");
  const Str* port = options.get("port");
  if (!host || !port) return std::nullopt;
  const auto port_number = parse_decimal_u16(port->view());
  if (!port_number) return std::nullopt;
  const auto ip = IpAddr::parse(host->view());
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, *port_number);
}

void insert_text(Mapping& options, std::string_view key, std::string value) {
  options.insert(Str::from_static(key), Str::from(std::move(value)));
}

// Fills in what all four kinds share: version, public key text and a zero expiration. The socket
// address is stored only in the struct, so callers that want it published must also add the host
// and port options.
RouterAddress make_address(TransportKind kind, std::uint8_t cost, const crypto::StaticPrivateKey& static_key,
                           std::optional<SocketAddr> socket_address) {
  RouterAddress address;
  address.cost = cost;
  address.expiration = 0;
  address.transport = kind;
  address.options.insert(Str::from_static("v"), Str::from_static("2"));
  insert_text(address.options, "s", crypto::base64_encode(static_key.public_key().bytes()));
  address.socket_address = socket_address;
  return address;
}

void insert_host_port(RouterAddress& address, IpAddr host, std::uint16_t port) {
  insert_text(address.options, "host", host.to_string());
  insert_text(address.options, "port", std::to_string(port));
}

}  // namespace

std::string_view transport_style(TransportKind kind) noexcept { return kind == TransportKind::Ntcp2 ? "NTCP2" : "SSU2"; }

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value is at most 65535 before the next step and the 32-bit
    // product cannot overflow. "65536" goes from 6553 to 65536 and is refused; "007" gives 7.
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<Parsed<RouterAddress>> RouterAddress::parse(std::span<const std::uint8_t> input) {
  // One byte of cost and eight of expiration; the length byte of the style follows at index 9.
  if (input.size() < 9) return std::nullopt;
  RouterAddress address;
  address.cost = input[0];
  address.expiration = wire::load_be64(&input[1]);
  // The style only picks the transport kind, so it is read in place rather than kept.
  if (input.size() < 10) return std::nullopt;
  const std::size_t style_len = input[9];
  if (input.size() - 10 < style_len) return std::nullopt;
  // A result here means the bytes are not valid UTF-8, so a set value is the refusal.
  if (validate_utf8(input.subspan(10, style_len))) return std::nullopt;
  const std::string_view style(reinterpret_cast<const char*>(&input[10]), style_len);
  auto options = Mapping::parse(input.subspan(10 + style_len));
  if (!options) return std::nullopt;
  // Must come before the options are moved into the address below, since it looks up "host" and
  // "port" in them.
  address.socket_address = socket_address_from(options->value);
  const auto kind = transport_from_style(style);
  // An unknown style refuses the address even though its options were well formed, and the caller
  // gets no rest to continue from.
  if (!kind) return std::nullopt;
  address.transport = *kind;
  address.options = std::move(options->value);
  return Parsed<RouterAddress>{std::move(address), options->rest};
}

void RouterAddress::serialize_into(std::vector<std::uint8_t>& out) const {
  auto serialized_options = options.serialize();
  // Options only ever hold texts read from a mapping or short constants of our own.
  if (!serialized_options) error::invariant_failed("to succeed");
  const auto style = transport_style(transport);
  wire::put_u8(out, cost);
  wire::put_be64(out, expiration);
  wire::put_u8(out, static_cast<std::uint8_t>(style.size()));
  out.insert(out.end(), style.begin(), style.end());
  wire::put_bytes(out, *serialized_options);
}

std::vector<std::uint8_t> RouterAddress::serialize() const {
  std::vector<std::uint8_t> out;
  out.reserve(serialized_len());
  serialize_into(out);
  return out;
}

// Has to mirror serialize_into, for which it sizes the buffer. The 4 per entry are two length
// bytes, "=" and ";", so "v" with "2" takes 6 bytes. An NTCP2 address without options would take 9
// + 1 + 5 + 2 = 17.
std::size_t RouterAddress::serialized_len() const {
  std::size_t options_len = 2;
  for (const auto& [key, value] : options) options_len += key.size() + value.size() + 4;
  return 9 + 1 + transport_style(transport).size() + options_len;
}

RouterAddress RouterAddress::new_unpublished_ntcp2(crypto::StaticPrivateKey static_key, std::uint16_t port) {
  // Loopback and port stay local: no host or port option is added, so a reader of the serialized
  // form finds no socket address. The same goes for the unpublished SSU2 address.
  return make_address(TransportKind::Ntcp2, kUnpublishedCost, static_key, SocketAddr(IpAddr::loopback_v4(), port));
}

RouterAddress RouterAddress::new_published_ntcp2(crypto::StaticPrivateKey static_key, std::array<std::uint8_t, 16> iv,
                                                 std::uint16_t port, IpAddr host) {
  auto address = make_address(TransportKind::Ntcp2, kPublishedNtcp2Cost, static_key, SocketAddr(host, port));
  insert_host_port(address, host, port);
  // The "i" option holds the 16-byte IV here but the 32-byte intro key in SSU2 addresses, so its
  // meaning depends on the transport.
  insert_text(address.options, "i", crypto::base64_encode(iv));
  return address;
}

RouterAddress RouterAddress::new_unpublished_ssu2(crypto::StaticPrivateKey static_key,
                                                  std::array<std::uint8_t, 32> intro_key, std::uint16_t port) {
  auto address = make_address(TransportKind::Ssu2, kUnpublishedCost, static_key, SocketAddr(IpAddr::loopback_v4(), port));
  insert_text(address.options, "i", crypto::base64_encode(intro_key));
  return address;
}

RouterAddress RouterAddress::new_published_ssu2(crypto::StaticPrivateKey static_key,
                                                std::array<std::uint8_t, 32> intro_key, std::uint16_t port,
                                                IpAddr host) {
  auto address = make_address(TransportKind::Ssu2, kPublishedSsu2Cost, static_key, SocketAddr(host, port));
  insert_text(address.options, "i", crypto::base64_encode(intro_key));
  // The order of insertion has no effect on the wire, as the map sorts its keys: host, i, port, s,
  // v.
  insert_host_port(address, host, port);
  return address;
}

}  // namespace korvalen_core::primitives
