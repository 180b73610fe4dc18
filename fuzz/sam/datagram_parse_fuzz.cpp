// Any bytes as a datagram on the bridge's UDP port: the header parser never reads outside them,
// and what it yields is the id between the version and the first space, a destination, and the
// bytes after the first newline that follows; through the server's destination cache it yields
// the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/sam/parser/datagram.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  static korvalen_core::sam::parser::DestinationCache cache;
  const auto parsed = korvalen_core::sam::parser::parse_datagram(input);
  const auto cached = korvalen_core::sam::parser::parse_datagram(input, &cache);
  check(parsed.has_value() == cached.has_value());
  if (!parsed) return 0;
  check(cached->destination == parsed->destination && cached->session_id == parsed->session_id &&
        cached->payload.data() == parsed->payload.data() && cached->payload.size() == parsed->payload.size());
  check(size >= 4);
  const auto space = std::find(input.begin() + 4, input.end(), std::uint8_t{' '});
  check(space != input.end());
  const auto* id = reinterpret_cast<const std::uint8_t*>(parsed->session_id.data());
  check(std::equal(id, id + parsed->session_id.size(), input.begin() + 4, space));
  const auto newline = std::find(space + 1, input.end(), std::uint8_t{'\n'});
  check(newline != input.end());
  check(parsed->payload.data() == &*newline + 1 || parsed->payload.empty());
  check(parsed->payload.size() == static_cast<std::size_t>(input.end() - newline - 1));
  const auto len = parsed->destination.serialized_len();
  check(len == 387 || len == 391);
  return 0;
}
