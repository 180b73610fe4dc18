#pragma once
// Installs the process-wide log subscriber (standard output, colour per NO_COLOR) with a first
// filter and hands back the handle through which start-up replaces that filter later.

#include "korvalen-base/log/filter.hpp"

namespace korvalen_cli::logger {

class ReloadHandle {
 public:
  // Replaces the whole filter. False when no subscriber is installed, which start-up treats as a
  // broken invariant.
  bool reload(korvalen_base::log::Filter filter) const;
};

// A failed installation (a subscriber exists already) is ignored; the handle then reloads the
// filter of the subscriber that is installed.
ReloadHandle install(korvalen_base::log::Filter filter);

}  // namespace korvalen_cli::logger
