/*
 * Turns the payload-free error enums into text, with two functions for each enum. to_string gives
 * a lower-case phrase for messages, while debug gives the bare enumerator name. The functions
 * share one shape, a switch with a return for each enumerator and an empty string after it, and
 * they keep no state. A new enumerator needs a case in both functions of its enum.
 */
#include "korvalen-core/error/plain_errors.hpp"

namespace korvalen_core::error {

std::string to_string(ChannelError e) {
  // There is no default label, which lets compilers that check enum switches warn when an
  // enumerator has no case.
  switch (e) {
    case ChannelError::Full: return "channel full";
    case ChannelError::Closed: return "channel closed";
    case ChannelError::DoesntExist: return "channel doesn't exist";
  }
  // Reached only by a value that is no enumerator, such as static_cast<ChannelError>(7). Without
  // this return such a value would run off the end of the function, which is undefined behaviour.
  return {};
}

std::string debug(ChannelError e) {
  switch (e) {
    case ChannelError::Full: return "Full";
    case ChannelError::Closed: return "Closed";
    case ChannelError::DoesntExist: return "DoesntExist";
  }
  return {};
}

std::string to_string(QueryError e) {
  switch (e) {
    case QueryError::NoFloodfills: return "no floodfills";
    case QueryError::Timeout: return "query timed out";
    case QueryError::ValueNotFound: return "value not found";
    case QueryError::Malformed: return "malformed reply";
    case QueryError::RetryFailure: return "operation retried too many times";
    case QueryError::NoTunnel: return "no tunnel available";
  }
  return {};
}

// The name comes without its enum. Malformed is also a SessionError, so the wrapping error has to
// add the area, as in Query(Malformed).
std::string debug(QueryError e) {
  switch (e) {
    case QueryError::NoFloodfills: return "NoFloodfills";
    case QueryError::Timeout: return "Timeout";
    case QueryError::ValueNotFound: return "ValueNotFound";
    case QueryError::Malformed: return "Malformed";
    case QueryError::RetryFailure: return "RetryFailure";
    case QueryError::NoTunnel: return "NoTunnel";
  }
  return {};
}

std::string to_string(ConnectionError e) {
  switch (e) {
    case ConnectionError::SocketClosed: return "socket closed";
    case ConnectionError::BindFailure: return "failed to bind to socket";
    case ConnectionError::KeepAliveTimeout: return "keep-alive timeout";
    case ConnectionError::ReadTimeout: return "read timeout";
  }
  return {};
}

std::string debug(ConnectionError e) {
  switch (e) {
    case ConnectionError::SocketClosed: return "SocketClosed";
    case ConnectionError::BindFailure: return "BindFailure";
    case ConnectionError::KeepAliveTimeout: return "KeepAliveTimeout";
    case ConnectionError::ReadTimeout: return "ReadTimeout";
  }
  return {};
}

std::string to_string(SessionError e) {
  switch (e) {
    case SessionError::SessionTerminated: return "session forcibly terminated";
    case SessionError::UnknownTag: return "unknown garlic tag";
    case SessionError::Malformed: return "malformed message";
    // Also the text of unrelated failures: to_session_error turns even a timeout into Chacha, as
    // the conversion test checks.
    case SessionError::Chacha: return "encryption/decryption error";
    case SessionError::InvalidState: return "invalid state";
    case SessionError::InvalidKey: return "invalid key";
  }
  return {};
}

std::string debug(SessionError e) {
  switch (e) {
    case SessionError::SessionTerminated: return "SessionTerminated";
    case SessionError::UnknownTag: return "UnknownTag";
    case SessionError::Malformed: return "Malformed";
    case SessionError::Chacha: return "Chacha";
    case SessionError::InvalidState: return "InvalidState";
    case SessionError::InvalidKey: return "InvalidKey";
  }
  return {};
}

}  // namespace korvalen_core::error
