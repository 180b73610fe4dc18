#pragma once
// Routers for the SSU2 tests: keys derived from a seed byte (reproducible) and a signed router
// info with an SSU2 address carrying the static key "s" and the intro key "i".

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ssu2::testing {

struct TestRouter {
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> intro_key;
  crypto::SigningPrivateKey signing_key;
  primitives::RouterInfo info;
  std::vector<std::uint8_t> bytes;
};

// Published at `address` when one is given, unpublished otherwise.
TestRouter make_router(std::uint8_t seed, std::optional<korvalen_base::net::SocketAddr> address = std::nullopt,
                       std::uint8_t net_id = 2);

}  // namespace korvalen_core::transport::ssu2::testing
