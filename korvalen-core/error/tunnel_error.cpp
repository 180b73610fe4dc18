/*
 * Turns tunnel errors and rejection reasons into text, in a readable display form and a diagnostic
 * form built around the variant's name. Both TunnelError members visit the held variant with one
 * lambda per alternative, so an alternative added to the variant does not compile until both
 * visits handle it. The name of a rejection reason comes from a single switch, which both visits
 * share.
 */
#include "korvalen-core/error/tunnel_error.hpp"

#include <fmt/format.h>

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::error {

std::string to_string(RejectionReason reason) { return debug(reason); }

std::string debug(RejectionReason reason) {
  switch (reason) {
    case RejectionReason::NotSupported: return "NotSupported";
    case RejectionReason::InvalidChecksum: return "InvalidChecksum";
  }
  // Reached only when the value matches no enumerator, such as 2 cast to the type; the text is
  // then empty.
  return {};
}

// std::visit needs the same return type from each lambda, so the fixed texts are wrapped in
// std::string. The free function is called as error::debug because the member debug hides the
// plain name here. A reply byte prints as a number: 30 gives "tunnel rejected: 30".
std::string TunnelError::to_string() const {
  return std::visit(
      Overloaded{
          [](const TunnelDoesntExist& v) { return fmt::format("tunnel ({}) does't exist", v.tunnel_id.value()); },
          [](const InvalidHop&) { return std::string("invalid hop role for operation"); },
          [](const TooManyHops& v) { return fmt::format("too many hops {}", v.hops); },
          [](const NotEnoughHops& v) { return fmt::format("not enough hops {}", v.hops); },
          [](const InvalidMessage&) { return std::string("invalid tunnel message"); },
          [](const TunnelRejected& v) { return fmt::format("tunnel rejected: {}", v.reply); },
          [](const RecordNotFound&) { return std::string("local record not found"); },
          [](const MessageRejected& v) { return "message rejected, reason: " + error::debug(v.reason); },
          [](const MessageDoesntExist& v) { return fmt::format("message doesn't exist: {}", v.message_id.value()); },
      },
      value_);
}

std::string TunnelError::debug() const {
  return std::visit(
      Overloaded{
          [](const TunnelDoesntExist& v) { return "TunnelDoesntExist(" + v.tunnel_id.debug() + ")"; },
          [](const InvalidHop&) { return std::string("InvalidHop"); },
          [](const TooManyHops& v) { return fmt::format("TooManyHops({})", v.hops); },
          [](const NotEnoughHops& v) { return fmt::format("NotEnoughHops({})", v.hops); },
          [](const InvalidMessage&) { return std::string("InvalidMessage"); },
          [](const TunnelRejected& v) { return fmt::format("TunnelRejected({})", v.reply); },
          [](const RecordNotFound&) { return std::string("RecordNotFound"); },
          [](const MessageRejected& v) { return "MessageRejected(" + error::debug(v.reason) + ")"; },
          [](const MessageDoesntExist& v) { return "MessageDoesntExist(" + v.message_id.debug() + ")"; },
      },
      value_);
}

}  // namespace korvalen_core::error
