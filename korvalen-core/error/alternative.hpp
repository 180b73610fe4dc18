#pragma once
// Whether a type is exactly one of the alternatives of a std::variant.

#include <type_traits>
#include <variant>

namespace korvalen_core::error {

template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

template <class T, class Variant>
inline constexpr bool is_alternative_v = IsAlternative<std::decay_t<T>, Variant>::value;

}  // namespace korvalen_core::error
