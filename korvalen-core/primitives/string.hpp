#pragma once
// `Str`: the I2P string, a length byte and at most 255 bytes of UTF-8 text. Text written in
// the program is held by reference (`Static`, no allocation); other text sits in a shared,
// immutable, reference-counted buffer (`Allocated`) that copies share.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/parsed.hpp"

namespace korvalen_core::primitives {

class Str {
 public:
  static constexpr std::size_t kMaxLen = 255;

  // The empty text.
  Str() noexcept = default;
  Str(const Str&) = default;
  Str& operator=(const Str&) = default;
  // A moved-from string is left empty, never viewing a buffer it no longer holds.
  Str(Str&& other) noexcept : text_(std::exchange(other.text_, {})), owner_(std::move(other.owner_)) {}
  Str& operator=(Str&& other) noexcept {
    text_ = std::exchange(other.text_, {});
    owner_ = std::move(other.owner_);
    return *this;
  }

  // Text that lives for the whole run of the program (a literal); nothing is copied or checked.
  static Str from_static(std::string_view text) noexcept { return Str(text); }
  // Takes the text over into a shared buffer; no length check (writing checks it).
  static Str from(std::string text);
  // Copies text of at most 255 bytes; longer text is refused with InvalidData after a WARN.
  static ErrorOr<Str> try_from(std::string_view text);

  // One string in wire form from the front of `input`: refused when the input is empty, shorter
  // than the length byte says, or not UTF-8 (after a WARN). The result owns its copy.
  static std::optional<Parsed<Str>> parse_frame(std::span<const std::uint8_t> input);
  // The same, from `input` lying inside `*buffer`: the result views its text there and shares
  // `buffer` instead of copying it, so that a whole mapping's strings cost one allocation.
  static std::optional<Parsed<Str>> parse_frame_in(std::span<const std::uint8_t> input,
                                                   const std::shared_ptr<const std::uint8_t[]>& buffer);

  // The length byte and the text; InvalidData when the text is longer than 255 bytes.
  ErrorOr<std::vector<std::uint8_t>> serialize() const;
  ErrorOr<void> serialize_into(std::vector<std::uint8_t>& out) const;

  std::string_view view() const noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  bool is_static() const noexcept { return owner_ == nullptr; }

  // Display: the text. Debug: Static("...") or Allocated("...").
  std::string to_string() const { return std::string(text_); }
  std::string debug() const;

  // Byte-wise, whatever the form.
  friend bool operator==(const Str& a, const Str& b) noexcept { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) noexcept {
    const int c = a.text_.compare(b.text_);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend bool operator==(const Str& a, std::string_view b) noexcept { return a.text_ == b; }

 private:
  explicit Str(std::string_view text) noexcept : text_(text) {}
  Str(std::shared_ptr<const std::string> owner) noexcept : text_(*owner), owner_(std::move(owner)) {}
  Str(std::string_view text, std::shared_ptr<const void> owner) noexcept : text_(text), owner_(std::move(owner)) {}

  std::string_view text_;
  // Keeps the text alive: a buffer of its own, or one shared with the other strings parsed from
  // the same bytes (the text then views a part of it).
  std::shared_ptr<const void> owner_;
};

inline std::string to_string(const Str& s) { return s.to_string(); }
inline std::string debug(const Str& s) { return s.debug(); }
inline std::ostream& operator<<(std::ostream& os, const Str& s) { return os << s.debug(); }

}  // namespace korvalen_core::primitives

template <>
struct std::hash<korvalen_core::primitives::Str> {
  std::size_t operator()(const korvalen_core::primitives::Str& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

template <>
struct fmt::formatter<korvalen_core::primitives::Str> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korvalen_core::primitives::Str& s, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
