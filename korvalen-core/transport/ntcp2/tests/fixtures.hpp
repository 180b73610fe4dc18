#pragma once
// Routers for the NTCP2 tests: keys (random, or derived from a seed byte for reproducible dumps)
// and a signed router info with an NTCP2 address.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport::ntcp2::testing {

struct TestRouter {
  crypto::StaticPrivateKey ntcp2_key;
  std::array<std::uint8_t, 16> iv;
  crypto::SigningPrivateKey signing_key;
  primitives::RouterInfo info;
  std::vector<std::uint8_t> bytes;

  std::array<std::uint8_t, 32> hash() const {
    std::array<std::uint8_t, 32> h;
    std::copy(info.identity.hash().begin(), info.identity.hash().end(), h.begin());
    return h;
  }
  // Re-signs after the address changed.
  void set_address(korvalen_base::net::SocketAddr address);
};

struct RouterOptions {
  std::optional<std::uint8_t> seed;  // deterministic keys when set
  std::uint8_t net_id = 2;
  std::optional<korvalen_base::net::SocketAddr> address;  // published NTCP2 address when set
  std::size_t extra_option_bytes = 0;  // pads the router info with one long option
};

TestRouter make_router(const RouterOptions& options = {});

}  // namespace korvalen_core::transport::ntcp2::testing
