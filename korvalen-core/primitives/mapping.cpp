/*
 * Reads and writes string mappings. Parsing fills a sorted map whose strings share one buffer, and
 * writing walks that map, so entries that arrived in another order come out sorted. Both
 * directions are all or nothing: a bad entry yields no mapping, and a failed write leaves the
 * output as it was.
 */
#include "korvalen-core/primitives/mapping.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace korvalen_core::primitives {

std::optional<Parsed<Mapping>> Mapping::parse(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return std::nullopt;
  const std::size_t size = (std::size_t{input[0]} << 8) | input[1];
  // The subtraction cannot wrap, since at least two bytes are present. Size bytes 01 02 ask for
  // 258 more.
  if (input.size() - 2 < size) return std::nullopt;
  const auto rest = input.subspan(2 + size);
  if (size == 0) return Parsed<Mapping>{Mapping(), rest};

  // Every key and value views one copy of the entries.
  const auto entries = input.subspan(2, size);
  std::shared_ptr<std::uint8_t[]> copy = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::copy(entries.begin(), entries.end(), copy.get());
  const std::shared_ptr<const std::uint8_t[]> buffer = std::move(copy);
  std::span<const std::uint8_t> window(buffer.get(), size);
  Mapping mapping;
  while (!window.empty()) {
    auto key = Str::parse_frame_in(window, buffer);
    // At least one byte must follow the key, because subspan(1) steps over the separator. The same
    // holds after the value, so even the last entry needs its terminator.
    if (!key || key->rest.empty()) return std::nullopt;
    auto value = Str::parse_frame_in(key->rest.subspan(1), buffer);
    if (!value || value->rest.empty()) return std::nullopt;
    mapping.insert(std::move(key->value), std::move(value->value));
    window = value->rest.subspan(1);
  }
  return Parsed<Mapping>{std::move(mapping), rest};
}

const Str* Mapping::get(const Str& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void Mapping::insert(Str key, Str value) { entries_.insert_or_assign(std::move(key), std::move(value)); }

ErrorOr<void> Mapping::serialize_into(std::vector<std::uint8_t>& out) const {
  // Output is appended to whatever the caller already has; each failure path cuts back to this
  // point, removing partial entries and the size field.
  const std::size_t start = out.size();
  // Two placeholder bytes for the size, which is known only once the entries are written.
  out.push_back(0);
  out.push_back(0);
  for (const auto& [key, value] : entries_) {
    bool written = static_cast<bool>(key.serialize_into(out));
    if (written) {
      out.push_back('=');
      written = static_cast<bool>(value.serialize_into(out));
    }
    if (!written) {
      out.resize(start);
      return err(Error(Error::InvalidData{}));
    }
    out.push_back(';');
  }
  const std::size_t entries_len = out.size() - start - 2;
  // Checked before the size is split into two bytes, where a larger value would lose its high
  // bits. A size of 300 is stored as 01 2c.
  if (entries_len > kMaxEntriesLen) {
    out.resize(start);
    return err(Error(Error::InvalidData{}));
  }
  out[start] = static_cast<std::uint8_t>(entries_len >> 8);
  out[start + 1] = static_cast<std::uint8_t>(entries_len);
  return Ok{};
}

ErrorOr<std::vector<std::uint8_t>> Mapping::serialize() const {
  std::vector<std::uint8_t> out;
  if (auto written = serialize_into(out); !written) return err(std::move(written).error());
  return out;
}

std::string Mapping::debug() const {
  std::string out = "Mapping({";
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += key.debug() + ": " + value.debug();
  }
  return out + "})";
}

}  // namespace korvalen_core::primitives
