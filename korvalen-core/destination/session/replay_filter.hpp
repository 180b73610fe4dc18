#pragma once
// The decoded ephemeral keys of NewSessions that authenticated, each remembered for a window:
// a NewSession is never opened twice. At most `capacity` keys are held; past that the oldest
// goes first.

#include "korvalen-core/crypto/recent_keys.hpp"

namespace korvalen_core::destination::session {

using EphemeralKeyFilter = crypto::RecentKeys;

}  // namespace korvalen_core::destination::session
