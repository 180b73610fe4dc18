#pragma once
// `Mapping`: the I2P mapping of `Str` keys to `Str` values (a 16-bit byte size, then entries of
// key, "=", value, ";"). Written with its entries sorted by the bytes of their keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/parsed.hpp"
#include "korvalen-core/primitives/string.hpp"

namespace korvalen_core::primitives {

class Mapping {
 public:
  static constexpr std::size_t kMaxEntriesLen = 0xffff;
  // Ordered by key bytes: the wire order for free, and no hash that crafted keys can flood.
  using Map = std::map<Str, Str>;

  // One mapping from the front of `input`; refused when the size field or an entry does not fit.
  // Separator and terminator bytes are skipped unexamined; a repeated key keeps the later value.
  static std::optional<Parsed<Mapping>> parse(std::span<const std::uint8_t> input);

  const Str* get(const Str& key) const;
  const Str* get(std::string_view key) const { return get(Str::from_static(key)); }
  // Stores `value` under `key`, replacing any earlier value.
  void insert(Str key, Str value);

  // The wire form; InvalidData when a key or value exceeds 255 bytes or the entries 65,535.
  ErrorOr<std::vector<std::uint8_t>> serialize() const;
  ErrorOr<void> serialize_into(std::vector<std::uint8_t>& out) const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  Map::const_iterator begin() const noexcept { return entries_.begin(); }
  Map::const_iterator end() const noexcept { return entries_.end(); }

  // Mapping({key: value, ...}) with Str diagnostic forms, in the map's own order.
  std::string debug() const;
  bool operator==(const Mapping&) const = default;

 private:
  Map entries_;
};

inline std::string debug(const Mapping& m) { return m.debug(); }
inline std::ostream& operator<<(std::ostream& os, const Mapping& m) { return os << m.debug(); }

}  // namespace korvalen_core::primitives
