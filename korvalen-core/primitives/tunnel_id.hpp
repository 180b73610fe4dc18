#pragma once
// TunnelId lives in ids/ so that the errors below the primitives can carry it too.

#include "korvalen-core/ids/tunnel_id.hpp"

namespace korvalen_core::primitives {

using ids::TunnelId;

}  // namespace korvalen_core::primitives
