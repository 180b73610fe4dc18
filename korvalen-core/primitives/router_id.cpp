/*
 * Converts between a router hash and its base64 text: ids are made by encoding bytes or by
 * checking text, and the byte accessors decode the held text again on each call.
 */
#include "korvalen-core/primitives/router_id.hpp"

#include <algorithm>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/error/debug_text.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::primitives {

RouterId RouterId::from(std::span<const std::uint8_t> bytes) {
  return RouterId(std::make_shared<const std::string>(crypto::base64_encode(bytes)));
}

std::optional<RouterId> RouterId::from_text(std::string_view text) {
  const auto bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() != kHashLen) return std::nullopt;
  // The given text is kept as it stands, not encoded anew, and ids compare by that text.
  return RouterId(std::make_shared<const std::string>(text));
}

std::vector<std::uint8_t> RouterId::to_vec() const {
  auto bytes = crypto::base64_decode(*text_);
  if (!bytes) error::invariant_failed("to succeed");
  return std::move(*bytes);
}

std::array<std::uint8_t, RouterId::kHashLen> RouterId::to_bytes() const {
  const auto bytes = to_vec();
  // from() puts no limit on its span, so the size is tested before the copy into the fixed array.
  if (bytes.size() != kHashLen) error::invariant_failed("to succeed");
  std::array<std::uint8_t, kHashLen> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string RouterId::to_string() const { return text_->substr(0, 8); }

std::string RouterId::debug() const { return "RouterId(" + error::debug_quoted(*text_) + ")"; }

}  // namespace korvalen_core::primitives
