// parse_datagram: the client header of the UDP port.

#include "korvalen-core/sam/parser/datagram.hpp"

#include <algorithm>

#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/utf8.hpp"

namespace korvalen_core::sam::parser {

namespace {

constexpr std::size_t kVersionLen = 4;

}  // namespace

std::optional<ClientDatagram> parse_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kVersionLen) return std::nullopt;
  const auto rest = datagram.subspan(kVersionLen);
  const auto space = std::find(rest.begin(), rest.end(), std::uint8_t{' '});
  if (space == rest.end()) return std::nullopt;
  const auto id_bytes = rest.first(static_cast<std::size_t>(space - rest.begin()));
  if (primitives::validate_utf8(id_bytes)) return std::nullopt;

  const auto after_space = rest.subspan(id_bytes.size() + 1);
  const auto newline = std::find(after_space.begin(), after_space.end(), std::uint8_t{'\n'});
  if (newline == after_space.end()) return std::nullopt;
  const auto text = after_space.first(static_cast<std::size_t>(newline - after_space.begin()));
  // Anything outside the base64 alphabet, invalid UTF-8 included, fails the decoding.
  auto decoded = crypto::base64_decode(text);
  // Destination::parse logs a short input; a client's short text is refused here without a line.
  if (!decoded || decoded->size() < primitives::Destination::kNullCertificateLen) return std::nullopt;
  auto destination = primitives::Destination::parse(*decoded);
  if (!destination) return std::nullopt;

  return ClientDatagram{std::string(id_bytes.begin(), id_bytes.end()), std::move(destination->value),
                        after_space.subspan(text.size() + 1)};
}

}  // namespace korvalen_core::sam::parser
