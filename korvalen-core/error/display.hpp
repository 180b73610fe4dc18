#pragma once
// fmt support for the error types: `{}` prints the display text.

#include <string_view>

#include <fmt/format.h>

// Declares fmt::formatter<Type> printing `to_string(value)` (found by argument-dependent lookup).
#define KORVALEN_FORMAT_AS_DISPLAY(Type)                                   \
  template <>                                                              \
  struct fmt::formatter<Type> : fmt::formatter<std::string_view> {         \
    template <class Context>                                               \
    auto format(const Type& value, Context& ctx) const {                   \
      const auto text = to_string(value);                                  \
      return fmt::formatter<std::string_view>::format(text, ctx);          \
    }                                                                      \
  }
