#pragma once
// `RouterId`: a router's 32-byte identity hash, held as its I2P base64 text (44 characters) in
// a shared immutable string, so copies only bump a reference count. Displayed as its first 8
// characters.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace korvalen_core::primitives {

class RouterId {
 public:
  // Moving shares the text instead of emptying the source: a moved-from id stays valid.
  RouterId(const RouterId&) = default;
  RouterId(RouterId&& other) noexcept : text_(other.text_) {}
  RouterId& operator=(const RouterId&) = default;
  RouterId& operator=(RouterId&& other) noexcept {
    text_ = other.text_;
    return *this;
  }

  static constexpr std::size_t kHashLen = 32;

  // The base64 text of the bytes. Codecs pass 32-byte hashes.
  static RouterId from(std::span<const std::uint8_t> bytes);
  // From stored text (a stored router's name); nothing unless it decodes to exactly 32 bytes.
  static std::optional<RouterId> from_text(std::string_view text);

  // The hash bytes the id was made from.
  std::vector<std::uint8_t> to_vec() const;
  std::array<std::uint8_t, kHashLen> to_bytes() const;

  const std::string& text() const noexcept { return *text_; }

  // Display: the first 8 characters. Debug: RouterId("<whole text>").
  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const RouterId& a, const RouterId& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend auto operator<=>(const RouterId& a, const RouterId& b) noexcept { return *a.text_ <=> *b.text_; }

 private:
  explicit RouterId(std::shared_ptr<const std::string> text) noexcept : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
};

inline std::string to_string(const RouterId& id) { return id.to_string(); }
inline std::string debug(const RouterId& id) { return id.debug(); }
inline std::ostream& operator<<(std::ostream& os, const RouterId& id) { return os << id.debug(); }

}  // namespace korvalen_core::primitives

template <>
struct std::hash<korvalen_core::primitives::RouterId> {
  std::size_t operator()(const korvalen_core::primitives::RouterId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};

template <>
struct fmt::formatter<korvalen_core::primitives::RouterId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korvalen_core::primitives::RouterId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(id.text()).substr(0, 8), ctx);
  }
};
