#pragma once
// The reseeder's settings for this process. The production program uses the defaults (system
// CA store, built-in signers); only the test build of the program reads overrides from its
// environment, so that tests can reseed from a local server.

#include "korvalen-runtime/reseeder/settings.hpp"

namespace korvalen_cli::startup {

korvalen_runtime::reseeder::ReseederSettings reseeder_settings();

}  // namespace korvalen_cli::startup
