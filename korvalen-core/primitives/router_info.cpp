/*
 * Parses, signs and queries router infos. Parsing walks the bytes in order through identity,
 * publication time, addresses, peer size and options, then verifies the signature over all of
 * them; a RouterInfo is returned only after that succeeds. Serialization writes the same order and
 * signs last. The reachability queries work on the fields already held.
 */
#include "korvalen-core/primitives/router_info.hpp"

#include "korvalen-core/error/invariant.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-base/log/limited.hpp"

namespace korvalen_core::primitives {

namespace {

constexpr const char* kTarget = "korvalen::primitives";

// The first address of a kind that carries a usable host and port wins; among addresses
// without one the last is kept.
void file_address(std::map<TransportKind, RouterAddress>& addresses, RouterAddress address) {
  // Example for one kind: A and B have no socket address, C and D do. B replaces A, C replaces B,
  // and D is dropped because C is usable.
  auto it = addresses.find(address.transport);
  if (it == addresses.end()) {
    addresses.emplace(address.transport, std::move(address));
  } else if (!it->second.socket_address) {
    it->second = std::move(address);
  }
}

}  // namespace

// On failure error, if given, is set; on success it is left alone. "+7" and "007" both give 7,
// while a lone "+" counts as empty.
std::optional<std::uint8_t> parse_decimal_u8(std::string_view text, std::string* error) {
  const auto fail = [error](const char* what) -> std::optional<std::uint8_t> {
    if (error) *error = what;
    return std::nullopt;
  };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 255 * 10 + 9 = 2559 at most, so long digit strings
    // cannot overflow it. "256" fails at its third digit.
    if (value > 0xff) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<RouterInfo> RouterInfo::parse(std::span<const std::uint8_t> input) {
  // The signature check at the end also checks the signing key's point.
  auto identity = RouterIdentity::parse_signed(input);
  if (!identity) return std::nullopt;
  wire::ByteReader reader(identity->rest);
  const auto published = reader.u64();
  if (!published) return std::nullopt;
  const auto address_count = reader.u8();
  if (!address_count) return std::nullopt;

  std::map<TransportKind, RouterAddress> addresses;
  for (unsigned i = 0; i < *address_count; ++i) {
    auto address = RouterAddress::parse(reader.rest());
    if (!address) {
      KLOG_WARN_LIMITED(kTarget, "failed to parse router addresses");
      return std::nullopt;
    }
    // Each address is parsed from the reader's rest, so without this step the next round would
    // read the same address again.
    reader.advance_to(address->rest);
    file_address(addresses, std::move(address->value));
  }
  if (!reader.u8()) return std::nullopt;  // peer size, ignored
  auto options = Mapping::parse(reader.rest());
  if (!options) return std::nullopt;

  const Str* caps = options->value.get("caps");
  if (!caps) {
    KLOG_WARN_LIMITED(kTarget, "router capabilities missing");
    return std::nullopt;
  }
  auto capabilities = Capabilities::parse(*caps);
  const Str* net_id_text = options->value.get("netId");
  if (!net_id_text) {
    KLOG_WARN_LIMITED(kTarget, "network id not specified");
    return std::nullopt;
  }
  std::string net_id_error;
  const auto net_id = parse_decimal_u8(net_id_text->view(), &net_id_error);
  if (!net_id) {
    KLOG_WARN_LIMITED(kTarget, "failed to parse net id", KV("net_id", net_id_text->view()), KV("error", net_id_error));
    return std::nullopt;
  }

  // Whatever follows the options is the signature, which must be exactly 64 bytes.
  const auto signature = options->rest;
  // The message is a prefix of the input itself, not a new serialization, so the signature also
  // covers the peer size and any addresses that file_address dropped. With 1000 bytes of input and
  // 64 left after the options, it is the first 936.
  const auto message = input.first(input.size() - signature.size());
  if (auto verified = identity->value.signing_key().verify(message, signature); !verified) {
    KLOG_WARN_LIMITED(kTarget, "invalid signature for router info", KV("error", verified.error().debug()));
    return std::nullopt;
  }
  return RouterInfo{std::move(identity->value), *published, std::move(addresses), std::move(options->value),
                    std::move(capabilities), *net_id};
}

// signing_key must match the verifying key in identity, or parse will refuse the result.
// capabilities and net_id are not written themselves: only the text in options goes out, so
// changing either field needs the matching option changed too.
std::vector<std::uint8_t> RouterInfo::serialize(const crypto::SigningPrivateKey& signing_key) const {
  if (addresses.empty()) error::invariant_failed("tried to publish router info with no addresses");
  auto serialized_options = options.serialize();
  if (!serialized_options) error::invariant_failed("to succeed");

  // After the identity come 8 bytes of publication time, 1 of address count and 1 of peer size.
  std::size_t len = RouterIdentity::kSerializedLen + 8 + 1 + 1 + serialized_options->size() +
                    crypto::SigningPrivateKey::kSignatureLen;
  for (const auto& [kind, address] : addresses) len += address.serialized_len();

  std::vector<std::uint8_t> out;
  out.reserve(len);
  identity.serialize_into(out);
  wire::put_be64(out, published);
  wire::put_u8(out, static_cast<std::uint8_t>(addresses.size()));
  // The map is ordered by kind, so NTCP2 precedes SSU2.
  for (const auto& [kind, address] : addresses) address.serialize_into(out);
  wire::put_u8(out, 0);
  wire::put_bytes(out, *serialized_options);
  // Signs everything written so far, so each other field must be in out before this and the
  // signature itself only after.
  const auto signature = signing_key.sign(out);
  wire::put_bytes(out, signature);
  return out;
}

const RouterAddress* RouterInfo::address(TransportKind kind) const {
  const auto it = addresses.find(kind);
  return it == addresses.end() ? nullptr : &it->second;
}

bool RouterInfo::is_reachable() const {
  if (!capabilities.is_reachable()) return false;
  for (const auto& [kind, address] : addresses) {
    // Both options must be on the same address. Only their presence counts here, not whether they
    // gave a usable socket address.
    if (address.options.get("host") && address.options.get("port")) return true;
  }
  return false;
}

bool RouterInfo::is_dialable() const {
  return is_dialable(TransportKind::Ntcp2) || is_dialable(TransportKind::Ssu2);
}

// Capabilities are not consulted, so a router can be dialable while is_reachable() is false.
bool RouterInfo::is_dialable(TransportKind kind) const {
  const RouterAddress* found = address(kind);
  return found && found->socket_address && found->options.get("i") && found->options.get("s");
}

}  // namespace korvalen_core::primitives
