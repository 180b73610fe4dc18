#pragma once
// The transport and server settings that the resolved configuration hands to the router.

#include <cstdint>
#include <optional>
#include <string>

#include "korvalen-cli/config/records.hpp"
#include "korvalen-core/crypto/secret.hpp"

namespace korvalen_cli::config {

using korvalen_core::crypto::SecretBytes;

struct Ntcp2Settings {
  std::uint16_t port = 0;
  std::optional<Ipv4Address> host;
  bool publish = false;
  SecretBytes<32> key;
  SecretBytes<16> iv;
};

struct Ssu2Settings {
  std::uint16_t port = 0;
  std::optional<Ipv4Address> host;
  bool publish = false;
  SecretBytes<32> static_key;
  SecretBytes<32> intro_key;
};

struct I2cpSettings {
  std::string host;
  std::uint16_t port = 0;
};

struct SamSettings {
  std::string host;
  std::uint16_t tcp_port = 0;
  std::uint16_t udp_port = 0;
};

// Host "127.0.0.1" when the table names none.
I2cpSettings i2cp_settings(const I2cpConfig& config);
SamSettings sam_settings(const SamConfig& config);

}  // namespace korvalen_cli::config
