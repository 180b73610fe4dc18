#pragma once
// Router infos for the profile tests: signed and complete, with chosen caps, dialability and
// publication time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/primitives/router_info.hpp"

namespace korvalen_core::profile::testing {

struct RouterTraits {
  std::string caps = "L";
  bool dialable = true;
  // Milliseconds since the UNIX epoch.
  std::uint64_t published_ms = 1'700'000'000'000;
};

struct TestRouter {
  primitives::RouterInfo info;
  crypto::SigningPrivateKey signing_key;
  std::vector<std::uint8_t> bytes() const { return info.serialize(signing_key); }
  const primitives::RouterId& id() const { return info.identity.id(); }
};

TestRouter make_router(const RouterTraits& traits = {});
std::vector<TestRouter> make_routers(std::size_t count, const RouterTraits& traits = {});

}  // namespace korvalen_core::profile::testing
