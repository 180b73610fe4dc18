#pragma once
// The reseeder's settings for this process. The production program uses the defaults (system
// CA store, built-in signers); only the test build of the program reads overrides from its
// environment, so that tests can reseed from a local server.

#include "korvalen-util/reseeder/settings.hpp"

namespace korvalen_cli::startup {

korvalen_util::reseeder::ReseederSettings reseeder_settings();

}  // namespace korvalen_cli::startup
