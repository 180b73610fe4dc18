#pragma once
// `Capabilities`: the facts this router draws from a router info's "caps" text. Letters are
// case-sensitive; any letter not named here is ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen-core/primitives/string.hpp"

namespace korvalen_core::primitives {

enum class BandwidthClass : std::uint8_t { K, L, M, N, O, P, X };

class Capabilities {
 public:
  // Never fails: an empty text has no class, is reachable, not floodfill, not congested.
  static Capabilities parse(std::string_view caps);
  static Capabilities parse(const Str& caps);

  std::optional<BandwidthClass> bandwidth() const noexcept { return bandwidth_; }
  bool is_floodfill() const noexcept { return floodfill_; }
  bool is_reachable() const noexcept { return reachable_; }
  bool is_congested() const noexcept { return congested_; }
  // The caps text it was read from.
  const Str& text() const noexcept { return text_; }
  std::string to_string() const { return text_.to_string(); }

  bool operator==(const Capabilities& other) const noexcept { return text_ == other.text_; }

 private:
  Str text_;
  std::optional<BandwidthClass> bandwidth_;
  bool floodfill_ = false;
  bool reachable_ = true;
  bool congested_ = false;
};

}  // namespace korvalen_core::primitives
