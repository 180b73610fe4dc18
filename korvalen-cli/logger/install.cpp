/*
 * Hands the filter and the colour setting to the base library's process-wide subscriber; the
 * returned handle carries no state, so a reload through it acts on whichever subscriber is
 * installed.
 */
#include "korvalen-cli/logger/install.hpp"

#include <unistd.h>

#include "korvalen-cli/logger/colour.hpp"
#include "korvalen-base/log/subscriber.hpp"

namespace korvalen_cli::logger {

bool ReloadHandle::reload(korvalen_base::log::Filter filter) const {
  return korvalen_base::log::reload_filter(std::move(filter));
}

ReloadHandle install(korvalen_base::log::Filter filter) {
  (void)korvalen_base::log::install_subscriber(
      std::move(filter), korvalen_base::log::SubscriberOptions{.colour = colour_from_environment(), .fd = STDOUT_FILENO});
  return ReloadHandle{};
}

}  // namespace korvalen_cli::logger
