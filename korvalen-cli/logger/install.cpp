#include "korvalen-cli/logger/install.hpp"

#include <unistd.h>

#include "korvalen-cli/logger/colour.hpp"
#include "korvalen-util/log/subscriber.hpp"

namespace korvalen_cli::logger {

bool ReloadHandle::reload(korvalen_util::log::Filter filter) const {
  return korvalen_util::log::reload_filter(std::move(filter));
}

ReloadHandle install(korvalen_util::log::Filter filter) {
  (void)korvalen_util::log::install_subscriber(
      std::move(filter), korvalen_util::log::SubscriberOptions{.colour = colour_from_environment(), .fd = STDOUT_FILENO});
  return ReloadHandle{};
}

}  // namespace korvalen_cli::logger
