/*
 * Converts single TOML nodes into checked C++ values and words the errors when that fails. The
 * readers test the node's type first, then range or syntax, and build a ReadError through at(),
 * directly or by way of invalid_type() and invalid_value(), which quote the found value with
 * describe(). The path in such an error starts empty and is left to callers that know the key. The
 * address parsers at the end work on plain text and report failure as an empty optional without a
 * reason.
 */
#include "korvalen-cli/config/toml_values.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "korvalen-core/error/debug_text.hpp"

namespace korvalen_cli::config::toml_read {
namespace {

using korvalen_core::error::debug_quoted;

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // A whole number may be formatted without a point or exponent; ".0" keeps 3.0 from reading like
  // the integer 3 in an error text. A form such as 1e+20 is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string ReadError::text() const {
  std::string out = message;
  if (!path.empty()) out += fmt::format(" for key `{}`", fmt::join(path, "."));
  if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
  return out;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::string: return fmt::format("string {}", debug_quoted(node.as_string()->get()));
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, and date-times, which read as tables
  }
}

ReadError at(const toml::node& node, std::string message) {
  return ReadError{std::move(message), {}, node.source().begin};
}

ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

ReadError invalid_value(const toml::node& node, std::string_view expected) {
  return at(node, fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return korvalen_core::err(invalid_type(node, "a boolean"));
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return korvalen_core::err(invalid_type(node, "a string"));
}

Read<std::string> read_published_string(const toml::node& node) {
  auto text = read_string(node);
  // The result must be tested before its size is taken, since a failed read holds no string. The
  // limit counts bytes, so a text with multi-byte characters reaches it with fewer characters.
  if (text && text->size() > kMaxPublishedTextSize) {
    return korvalen_core::err(at(node, fmt::format("invalid length {}, expected a string of at most {} bytes",
                                                   text->size(), kMaxPublishedTextSize)));
  }
  return text;
}

namespace {

template <class T>
Read<T> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* i = node.as_integer();
  if (i == nullptr) return korvalen_core::err(invalid_type(node, expected));
  const std::int64_t value = i->get();
  // The sign is tested first because the cast would turn -1 into a huge unsigned number. For u8,
  // 255 passes and 256 is an invalid value. For the 64-bit type the second test cannot fail, so
  // the upper limit there is that of the signed TOML integer.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return korvalen_core::err(invalid_value(node, expected));
  }
  return static_cast<T>(value);
}

}  // namespace

Read<std::uint8_t> read_u8(const toml::node& node) { return read_unsigned<std::uint8_t>(node, "u8"); }
Read<std::uint16_t> read_u16(const toml::node& node) { return read_unsigned<std::uint16_t>(node, "u16"); }
Read<std::uint64_t> read_usize(const toml::node& node) { return read_unsigned<std::uint64_t>(node, "usize"); }

Read<Ipv4Address> read_ipv4(const toml::node& node) {
  const auto* s = node.as_string();
  if (s == nullptr) return korvalen_core::err(invalid_type(node, "IPv4 address"));
  auto address = Ipv4Address::parse(s->get());
  if (!address) return korvalen_core::err(at(node, "invalid IPv4 address syntax"));
  return *address;
}

// An empty array gives an empty list. One element that is not a string fails the whole read, and
// the error then points at that element, not at the array.
Read<std::vector<std::string>> read_string_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return korvalen_core::err(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto text = read_string(element);
    if (!text) return korvalen_core::err(std::move(text).error());
    out.push_back(std::move(text).value());
  }
  return out;
}

// A theme can be a plain string or a table whose single key is the name and whose value is an
// empty table, so "Dark" and { Dark = {} } give the same result. Only the two listed spellings of
// each name match.
Read<Theme> read_theme(const toml::node& node) {
  const auto variant = [&](std::string_view name) -> Read<Theme> {
    if (name == "Light" || name == "light") return Theme::Light;
    if (name == "Dark" || name == "dark") return Theme::Dark;
    return korvalen_core::err(at(node, fmt::format("unknown variant `{}`, expected one of `Light`, `light`, `Dark`, `dark`", name)));
  };
  if (const auto* s = node.as_string()) return variant(s->get());
  if (const auto* table = node.as_table()) {
    if (table->size() != 1) {
      return korvalen_core::err(at(node, table->empty() ? "wanted exactly 1 element, found 0 elements"
                                                        : "wanted exactly 1 element, more than 1 element"));
    }
    // The size test above leaves exactly one entry, so the loop returns on its first pass. The
    // inner value is checked before the name, so its error wins when both are wrong.
    for (const auto& [key, value] : *table) {
      const auto* inner = value.as_table();
      if (inner == nullptr || !inner->empty()) return korvalen_core::err(at(value, "expected empty table"));
      return variant(key.str());
    }
  }
  return korvalen_core::err(at(node, "wanted string or table"));
}

}  // namespace korvalen_cli::config::toml_read

namespace korvalen_cli::config {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address out;
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // fails at the next dot or at the end test: "1.2.3.1234" stops at position 9 of 10.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A lone "0" is accepted but "01" is not, so each octet has just one spelling and is never
    // taken for octal.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out.octets[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<NatPmpGateway> NatPmpGateway::parse(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon the length is npos and substr gives the whole text, which is then parsed as an
  // address with the default port.
  auto address = Ipv4Address::parse(text.substr(0, colon));
  if (!address) return std::nullopt;
  NatPmpGateway gateway{*address, kDefaultPort};
  if (colon == std::string_view::npos) return gateway;
  const auto digits = text.substr(colon + 1);
  // At most five digits means at most 99999, which cannot overflow the sum below; the range test
  // after the loop then refuses 0 and anything above 65535. A trailing colon with no digits is
  // refused too.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  gateway.port = static_cast<std::uint16_t>(port);
  return gateway;
}

std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

}  // namespace korvalen_cli::config
