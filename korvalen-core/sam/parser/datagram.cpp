// parse_datagram: the client header of the UDP port.

#include "korvalen-core/sam/parser/datagram.hpp"

#include <algorithm>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/utf8.hpp"

namespace korvalen_core::sam::parser {

namespace {

// The version bytes are skipped by length alone and never compared with anything.
constexpr std::size_t kVersionLen = 4;

// Only the parsed value is handed back, so bytes decoded after the destination are dropped here.
std::optional<primitives::Destination> decode_destination(std::span<const std::uint8_t> text) {
  // Anything outside the base64 alphabet, invalid UTF-8 included, fails the decoding.
  auto decoded = crypto::base64_decode(text);
  // Destination::parse logs a short input; a client's short text is refused here without a line.
  if (!decoded || decoded->size() < primitives::Destination::kNullCertificateLen) return std::nullopt;
  auto destination = primitives::Destination::parse(*decoded);
  if (!destination) return std::nullopt;
  return std::move(destination->value);
}

}  // namespace

// Scans the slots and skips those not yet filled. The pointer leads into the cache, so a later
// insert may overwrite what it points to.
const primitives::Destination* DestinationCache::find(std::string_view text) const noexcept {
  for (const auto& entry : entries_) {
    if (entry && entry->text == text) return &entry->destination;
  }
  return nullptr;
}

// Writes to the slots in a ring: the ninth insert replaces the first. It does not look for the
// text, so a caller should insert only after `find` has missed.
void DestinationCache::insert(std::string_view text, const primitives::Destination& destination) {
  entries_[next_] = Entry{std::string(text), destination};
  next_ = (next_ + 1) % kEntries;
}

std::optional<ClientDatagram> parse_datagram(std::span<const std::uint8_t> datagram, DestinationCache* cache) {
  // Guards the `subspan` below, whose offset must not exceed the size.
  if (datagram.size() < kVersionLen) return std::nullopt;
  const auto rest = datagram.subspan(kVersionLen);
  const auto space = std::find(rest.begin(), rest.end(), std::uint8_t{' '});
  if (space == rest.end()) return std::nullopt;
  const auto id_bytes = rest.first(static_cast<std::size_t>(space - rest.begin()));
  if (primitives::validate_utf8(id_bytes)) return std::nullopt;

  // The extra 1 steps over the space, which was found, so the offset stays within `rest`.
  const auto after_space = rest.subspan(id_bytes.size() + 1);
  const auto newline = std::find(after_space.begin(), after_space.end(), std::uint8_t{'\n'});
  if (newline == after_space.end()) return std::nullopt;
  const auto text = after_space.first(static_cast<std::size_t>(newline - after_space.begin()));
  const std::string_view text_view(reinterpret_cast<const char*>(text.data()), text.size());

  std::optional<primitives::Destination> destination;
  if (const auto* known = cache != nullptr ? cache->find(text_view) : nullptr) {
    // A copy, so the move at the end leaves the cached entry whole.
    destination = *known;
  } else {
    destination = decode_destination(text);
    if (!destination) return std::nullopt;
    // Only text that decoded gets a slot, so refused text displaces no entry.
    if (cache != nullptr) cache->insert(text_view, *destination);
  }
  // For "3.0 a TEXT\nhi" the id is "a" and the payload "hi", which still points into `datagram`.
  return ClientDatagram{std::string(id_bytes.begin(), id_bytes.end()), std::move(*destination),
                        after_space.subspan(text.size() + 1)};
}

}  // namespace korvalen_core::sam::parser
