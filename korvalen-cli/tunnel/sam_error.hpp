#pragma once
// A SAM client failure as the front end's error value, for the tunnels' log lines.

#include "korvalen-cli/config/cli_error.hpp"
#include "korvalen-cli/sam_client/error.hpp"

namespace korvalen_cli::tunnel {

inline config::CliError sam_error(const sam_client::SamClientError& error) {
  return config::CliError::custom(error.debug());
}

}  // namespace korvalen_cli::tunnel
