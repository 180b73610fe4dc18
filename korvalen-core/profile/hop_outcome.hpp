#pragma once
// The answer of one hop to a tunnel build request, as the build listener read it.

#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/error/tunnel_error.hpp"
#include "korvalen-core/primitives/router_id.hpp"

namespace korvalen_core::profile {

struct HopAccepted {};
struct HopRejected {
  error::TunnelError error;
};
// The request never reached the hop.
struct HopNotReached {};

using HopOutcome = std::variant<HopAccepted, HopRejected, HopNotReached>;
using BuildResults = std::vector<std::pair<primitives::RouterId, HopOutcome>>;

}  // namespace korvalen_core::profile
