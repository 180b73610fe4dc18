/*
 * Copies the ports of the I2CP and SAM tables unchanged and falls back to the loopback host for
 * both.
 */
#include "korvalen-cli/config/settings.hpp"

namespace korvalen_cli::config {

I2cpSettings i2cp_settings(const I2cpConfig& config) {
  return I2cpSettings{config.host.value_or("127.0.0.1"), config.port};
}

SamSettings sam_settings(const SamConfig& config) {
  return SamSettings{config.host.value_or("127.0.0.1"), config.tcp_port, config.udp_port};
}

}  // namespace korvalen_cli::config
