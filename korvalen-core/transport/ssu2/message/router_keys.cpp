/*
 * Looks up a base64 key among the options of a router's SSU2 address and returns it as a fixed
 * 32-byte array. Both public lookups share one helper and differ only in the option name; a
 * missing address, a missing option and a malformed value all give the same empty result.
 */
#include "korvalen-core/transport/ssu2/message/router_keys.hpp"

#include <algorithm>
#include <string_view>

#include "korvalen-core/crypto/base64.hpp"

namespace korvalen_core::transport::ssu2 {

namespace {

std::optional<std::array<std::uint8_t, 32>> key_option(const primitives::RouterInfo& info, std::string_view name) {
  const auto* address = info.address(primitives::TransportKind::Ssu2);
  if (address == nullptr) return std::nullopt;
  const auto* value = address->options.get(name);
  if (value == nullptr) return std::nullopt;
  auto decoded = crypto::base64_decode(value->view());
  // The length must be checked before the copy, which would run past the end of the 32-byte array
  // on longer input.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> ssu2_intro_key(const primitives::RouterInfo& info) {
  return key_option(info, "i");
}

std::optional<std::array<std::uint8_t, 32>> ssu2_static_key(const primitives::RouterInfo& info) {
  return key_option(info, "s");
}

}  // namespace korvalen_core::transport::ssu2
