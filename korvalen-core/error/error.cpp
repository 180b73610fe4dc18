/*
 * Renders an Error as text in two forms, a readable phrase for display and a constructor-like form
 * for diagnostics. Both visit the held variant with one lambda per alternative. A wrapping
 * alternative adds its own prefix and asks the inner error for the same form, so nested errors
 * read from the outside in. A new alternative needs a lambda in both visits, or std::visit does
 * not compile.
 */
#include "korvalen-core/error/error.hpp"

#include "korvalen-core/error/debug_text.hpp"
#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::error {

// Calls for the channel, query, connection and session errors are written error::to_string because
// the plain name would find this member function and hide the namespace's overloads. Custom text
// comes back as it is, without prefix or escaping, so an empty text displays as an empty string.
std::string Error::to_string() const {
  // std::visit requires the same return type from every lambda, which is why the fixed texts are
  // wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const Ed25519& v) { return "ed25519 error: " + v.description; },
          [](const Chacha20Poly1305&) { return std::string("chacha20poly1305 error: Error"); },
          [](const InvalidData&) { return std::string("invalid data"); },
          [](const InvalidState&) { return std::string("invalid state"); },
          [](const NonceOverflow&) { return std::string("nonce overflow"); },
          [](const NotSupported&) { return std::string("protocol or operation not supported"); },
          [](const EssentialTaskClosed&) { return std::string("essential task closed"); },
          [](const RouterDoesntExist&) { return std::string("router doesn't exist"); },
          [](const DialFailure&) { return std::string("dial failure"); },
          [](const Timeout&) { return std::string("operation timed out"); },
          [](const Tunnel& v) { return "tunnel error: " + v.error.to_string(); },
          [](const Channel& v) { return "channel error: " + error::to_string(v.error); },
          [](const Streaming& v) { return "streaming protocol error: " + v.error.to_string(); },
          [](const Query& v) { return "query error: " + error::to_string(v.error); },
          [](const I2cp& v) { return "i2cp error: " + v.error.to_string(); },
          [](const Connection& v) { return "connection error: " + error::to_string(v.error); },
          [](const Custom& v) { return v.text; },
          [](const Missing&) { return std::string("value missing"); },
          [](const Session& v) { return "session error: " + error::to_string(v.error); },
          [](const NetworkMismatch&) { return std::string("network mismatch"); },
          [](const Expired&) { return std::string("message has expired"); },
          [](const Routing& v) { return "routing: " + v.error.to_string(); },
          [](const Duplicate&) { return std::string("duplicate message"); },
          [](const Ssu2& v) { return "ssu2: " + v.error.to_string(); },
      },
      value_);
}

// Free text passes through debug_quoted here, so a line break inside it cannot split a log line: a
// Custom error holding a"b prints as Custom("a\"b"), while to_string gives a"b.
std::string Error::debug() const {
  // The names are literals, so renaming an alternative in the header leaves the printed name
  // unchanged until it is edited here too.
  return std::visit(
      Overloaded{
          [](const Ed25519& v) { return "Ed25519(" + debug_quoted(v.description) + ")"; },
          [](const Chacha20Poly1305&) { return std::string("Chacha20Poly1305(Error)"); },
          [](const InvalidData&) { return std::string("InvalidData"); },
          [](const InvalidState&) { return std::string("InvalidState"); },
          [](const NonceOverflow&) { return std::string("NonceOverflow"); },
          [](const NotSupported&) { return std::string("NotSupported"); },
          [](const EssentialTaskClosed&) { return std::string("EssentialTaskClosed"); },
          [](const RouterDoesntExist&) { return std::string("RouterDoesntExist"); },
          [](const DialFailure&) { return std::string("DialFailure"); },
          [](const Timeout&) { return std::string("Timeout"); },
          [](const Tunnel& v) { return "Tunnel(" + v.error.debug() + ")"; },
          [](const Channel& v) { return "Channel(" + error::debug(v.error) + ")"; },
          [](const Streaming& v) { return "Streaming(" + v.error.debug() + ")"; },
          [](const Query& v) { return "Query(" + error::debug(v.error) + ")"; },
          [](const I2cp& v) { return "I2cp(" + v.error.debug() + ")"; },
          [](const Connection& v) { return "Connection(" + error::debug(v.error) + ")"; },
          [](const Custom& v) { return "Custom(" + debug_quoted(v.text) + ")"; },
          [](const Missing&) { return std::string("Missing"); },
          [](const Session& v) { return "Session(" + error::debug(v.error) + ")"; },
          [](const NetworkMismatch&) { return std::string("NetworkMismatch"); },
          [](const Expired&) { return std::string("Expired"); },
          [](const Routing& v) { return "Routing(" + v.error.debug() + ")"; },
          [](const Duplicate&) { return std::string("Duplicate"); },
          [](const Ssu2& v) { return "Ssu2(" + v.error.debug() + ")"; },
      },
      value_);
}

}  // namespace korvalen_core::error
