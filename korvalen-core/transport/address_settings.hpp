#pragma once
// What the transport manager keeps of each enabled transport to rebuild its published address
// when an external address is reported.

#include <array>
#include <cstdint>
#include <optional>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-base/task/net.hpp"

namespace korvalen_core::transport {

struct Ntcp2AddressSettings {
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 16> iv;
  std::uint16_t port;
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish;
};

struct Ssu2AddressSettings {
  crypto::StaticPrivateKey static_key;
  std::array<std::uint8_t, 32> intro_key;
  std::uint16_t port;
  std::optional<korvalen_base::net::IpAddr> host;
  bool publish;
};

}  // namespace korvalen_core::transport
