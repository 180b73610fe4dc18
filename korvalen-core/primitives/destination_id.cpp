/*
 * Converts between raw hash bytes and their base64 text, of which only the text is kept. The
 * length is checked where text comes in (from_text) and where a fixed array goes out (to_bytes);
 * from encodes a span of whatever length it is given.
 */
#include "korvalen-core/primitives/destination_id.hpp"

#include <algorithm>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/error/debug_text.hpp"
#include "korvalen-core/error/invariant.hpp"

namespace korvalen_core::primitives {

DestinationId DestinationId::from(std::span<const std::uint8_t> bytes) {
  return DestinationId(std::make_shared<const std::string>(crypto::base64_encode(bytes)));
}

std::optional<DestinationId> DestinationId::from_text(std::string_view text) {
  const auto bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() != kHashLen) return std::nullopt;
  // Keeps the caller's spelling rather than encoding the decoded bytes again; equality, order and
  // hash all work on this text.
  return DestinationId(std::make_shared<const std::string>(text));
}

std::vector<std::uint8_t> DestinationId::to_vec() const {
  auto bytes = crypto::base64_decode(*text_);
  // Both factories store text that has a decoding, so a failure here means a broken invariant, not
  // bad input.
  if (!bytes) error::invariant_failed("to succeed");
  return std::move(*bytes);
}

std::array<std::uint8_t, DestinationId::kHashLen> DestinationId::to_bytes() const {
  const auto bytes = to_vec();
  if (bytes.size() != kHashLen) error::invariant_failed("to succeed");
  std::array<std::uint8_t, kHashLen> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string DestinationId::to_string() const { return text_->substr(0, 8); }

std::string DestinationId::debug() const { return "DestinationId(" + error::debug_quoted(*text_) + ")"; }

}  // namespace korvalen_core::primitives
