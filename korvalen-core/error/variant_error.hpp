#pragma once
// `VariantError<Cases>`: what the error types holding one of several variants share. `Cases`
// declares the variant structs and `Value`, the std::variant of them; the error type derives
// from `VariantError<Cases>` (so that `TunnelError::TooManyHops` still names a variant) and adds
// its display and diagnostic texts.
//
//   struct TunnelErrorCases { struct TooManyHops { ... }; ...; using Value = std::variant<...>; };
//   class TunnelError : public VariantError<TunnelErrorCases> {
//    public:
//     using VariantError::VariantError;
//     std::string to_string() const;
//     ...
//   };

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvalen-core/error/alternative.hpp"

// A variant that carries nothing.
#define KORVALEN_UNIT_VARIANT(Name)               \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

namespace korvalen_core::error {

template <class Cases>
class VariantError : public Cases {
 public:
  using Value = typename Cases::Value;

  // One of the variants.
  template <class V, std::enable_if_t<is_alternative_v<V, Value>, int> = 0>
  VariantError(V value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  Value& value() noexcept { return value_; }
  // The position of the variant in `Value`.
  std::size_t index() const noexcept { return value_.index(); }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value_); }

  bool operator==(const VariantError& other) const { return value_ == other.value_; }

 protected:
  Value value_;
};

}  // namespace korvalen_core::error
