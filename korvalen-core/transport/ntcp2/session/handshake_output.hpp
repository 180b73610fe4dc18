#pragma once
// What a handshake task ends with: the ready session, or the error with the remote router's id
// when it is known (always for dials, never for inbound connections).

#include <optional>
#include <variant>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/transport/ntcp2/session/active.hpp"

namespace korvalen_core::transport::ntcp2 {

struct HandshakeFailure {
  std::optional<primitives::RouterId> router_id;
  Error error;
};

template <class R>
using HandshakeOutput = std::variant<Ntcp2Session<R>, HandshakeFailure>;

}  // namespace korvalen_core::transport::ntcp2
