#pragma once
// MessageId lives in ids/ so that the errors below the primitives can carry it too.

#include "korvalen-core/ids/message_id.hpp"

namespace korvalen_core::primitives {

using ids::MessageId;

}  // namespace korvalen_core::primitives
