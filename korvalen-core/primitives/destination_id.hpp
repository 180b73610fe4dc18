#pragma once
// `DestinationId`: the 32-byte SHA-256 hash of a destination, held as its I2P base64 text (44 characters) in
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

class DestinationId {
 public:
  // Moving shares the text instead of emptying the source: a moved-from id stays valid.
  DestinationId(const DestinationId&) = default;
  DestinationId(DestinationId&& other) noexcept : text_(other.text_) {}
  DestinationId& operator=(const DestinationId&) = default;
  DestinationId& operator=(DestinationId&& other) noexcept {
    text_ = other.text_;
    return *this;
  }

  static constexpr std::size_t kHashLen = 32;

  // The base64 text of the bytes. Codecs pass 32-byte hashes.
  static DestinationId from(std::span<const std::uint8_t> bytes);
  // From stored text (a host name or a stored key); nothing unless it decodes to exactly 32 bytes.
  static std::optional<DestinationId> from_text(std::string_view text);

  // The hash bytes the id was made from.
  std::vector<std::uint8_t> to_vec() const;
  std::array<std::uint8_t, kHashLen> to_bytes() const;

  const std::string& text() const noexcept { return *text_; }

  // Display: the first 8 characters. Debug: DestinationId("<whole text>").
  std::string to_string() const;
  std::string debug() const;

  friend bool operator==(const DestinationId& a, const DestinationId& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend auto operator<=>(const DestinationId& a, const DestinationId& b) noexcept { return *a.text_ <=> *b.text_; }

 private:
  explicit DestinationId(std::shared_ptr<const std::string> text) noexcept : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
};

inline std::string to_string(const DestinationId& id) { return id.to_string(); }
inline std::string debug(const DestinationId& id) { return id.debug(); }
inline std::ostream& operator<<(std::ostream& os, const DestinationId& id) { return os << id.debug(); }

}  // namespace korvalen_core::primitives

template <>
struct std::hash<korvalen_core::primitives::DestinationId> {
  std::size_t operator()(const korvalen_core::primitives::DestinationId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};

template <>
struct fmt::formatter<korvalen_core::primitives::DestinationId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korvalen_core::primitives::DestinationId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(id.text()).substr(0, 8), ctx);
  }
};
