#pragma once
// Value readers for router.toml: each takes a TOML node and gives the value or a read error whose
// text follows the forms "invalid type: {found}, expected {what}" and
// "invalid value: {found}, expected {what}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen-cli/toml/library.hpp"

#include "korvalen-cli/config/records.hpp"

namespace korvalen_cli::config::toml_read {

struct ReadError {
  std::string message;
  std::vector<std::string> path;  // keys from the root, innermost last
  std::optional<toml::source_position> position;

  std::string text() const;
};

template <class T>
using Read = korvalen_core::Result<T, ReadError>;

// What was found, as it appears in error texts: integer `5`, string "x", sequence, map ...
std::string describe(const toml::node& node);

ReadError invalid_type(const toml::node& node, std::string_view expected);
ReadError invalid_value(const toml::node& node, std::string_view expected);
ReadError at(const toml::node& node, std::string message);

Read<bool> read_bool(const toml::node& node);
Read<std::string> read_string(const toml::node& node);
// A text the router publishes in its router info, where a string holds at most 255 bytes.
Read<std::string> read_published_string(const toml::node& node);
Read<std::uint8_t> read_u8(const toml::node& node);
Read<std::uint16_t> read_u16(const toml::node& node);
Read<std::uint64_t> read_usize(const toml::node& node);
Read<Ipv4Address> read_ipv4(const toml::node& node);
Read<std::vector<std::string>> read_string_list(const toml::node& node);
Read<Theme> read_theme(const toml::node& node);

}  // namespace korvalen_cli::config::toml_read
