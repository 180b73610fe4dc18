/*
 * Turns one TOML node into a record of type R, driven by a list of FieldRule entries that pair a
 * key with a closure storing the value into one member. read_struct walks the node and hands each
 * matching child to its rule; read_struct_list repeats that for the elements of an array. The
 * first error ends the read, and keys are put in front of its path as it climbs out through nested
 * tables.
 */
#pragma once
// Reading a record from a TOML table (by key, unknown keys skipped, required keys checked in
// declaration order) or from an array (by position, every field required).

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "korvalen-cli/config/toml_values.hpp"

namespace korvalen_cli::config::toml_read {

template <class R>
struct FieldRule {
  std::string_view key;
  bool required;
  std::function<std::optional<ReadError>(const toml::node&, R&)> read;
};

// The member pointer and the reader are copied into the closure, so the rule can outlive this
// call. The record is written only after the reader has succeeded.
template <class R, class T, class F>
FieldRule<R> required(std::string_view key, T R::*member, F reader) {
  return {key, true, [member, reader](const toml::node& node, R& record) -> std::optional<ReadError> {
            auto value = reader(node);
            if (!value) return std::move(value).error();
            record.*member = std::move(value).value();
            return std::nullopt;
          }};
}

// An absent key never reaches this closure, so the member then keeps what `R{}` gave it.
template <class R, class T, class F>
FieldRule<R> optional(std::string_view key, std::optional<T> R::*member, F reader) {
  return {key, false, [member, reader](const toml::node& node, R& record) -> std::optional<ReadError> {
            auto value = reader(node);
            if (!value) return std::move(value).error();
            record.*member = std::move(value).value();
            return std::nullopt;
          }};
}

// How a date-time found in place of the table is taken.
enum class DateTimeRule { AsEmptyTable, Refused };

// The entries of a table in the order of the file.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(const toml::table& table);

inline bool is_date_time(const toml::node& node) {
  const auto type = node.type();
  return type == toml::node_type::date || type == toml::node_type::time || type == toml::node_type::date_time;
}

template <class R>
Read<R> read_struct(const toml::node& node, std::string_view name, const std::vector<FieldRule<R>>& fields,
                    DateTimeRule date_time = DateTimeRule::Refused) {
  R record{};
  const auto* table = node.as_table();
  // A date-time counts here as a table with no entries. The missing-field check still runs on it,
  // so it passes only when no rule is required.
  const bool empty_table = table == nullptr && date_time == DateTimeRule::AsEmptyTable && is_date_time(node);
  if (table != nullptr || empty_table) {
    std::vector<bool> seen(fields.size(), false);
    if (table != nullptr) {
      for (const auto& entry : entries_in_file_order(*table)) {
        const std::string_view key = entry.first->str();
        auto it = std::find_if(fields.begin(), fields.end(), [key](const auto& f) { return f.key == key; });
        if (it == fields.end()) continue;
        if (auto error = it->read(*entry.second, record)) {
          // Inserting at the front builds the path from the inside out: a failure at `port` inside
          // `sam` first holds {port}, then {sam, port}.
          error->path.insert(error->path.begin(), std::string(it->key));
          return korvalen_core::err(std::move(*error));
        }
        seen[static_cast<std::size_t>(it - fields.begin())] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return korvalen_core::err(at(node, fmt::format("missing field `{}`", fields[i].key)));
    }
    return record;
  }
  if (const auto* array = node.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Element i goes to rule i. One element for two fields stops at i = 1 with "invalid length
      // 1, expected struct ... with 2 elements"; elements beyond the last rule are not looked at.
      if (i >= array->size()) {
        return korvalen_core::err(at(node, fmt::format("invalid length {}, expected struct {} with {} element{}", i, name,
                                                       fields.size(), fields.size() == 1 ? "" : "s")));
      }
      if (auto error = fields[i].read(*array->get(i), record)) return korvalen_core::err(std::move(*error));
    }
    return record;
  }
  return korvalen_core::err(invalid_type(node, fmt::format("struct {}", name)));
}

template <class R>
Read<std::vector<R>> read_struct_list(const toml::node& node, std::string_view name,
                                      const std::vector<FieldRule<R>>& fields) {
  const auto* array = node.as_array();
  if (array == nullptr) return korvalen_core::err(invalid_type(node, "a sequence"));
  std::vector<R> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // The default date-time rule applies, so a date-time element is an invalid type. The error
    // carries no element index, only keys within the element.
    auto record = read_struct<R>(element, name, fields);
    if (!record) return korvalen_core::err(std::move(record).error());
    out.push_back(std::move(record).value());
  }
  return out;
}

}  // namespace korvalen_cli::config::toml_read
