/*
 * Declares four small error enums and, for each, an overloaded to_string and debug, so that code
 * wrapping them can call the same two names whatever the area.
 */
#pragma once
// The area errors that carry no payload: channels, network-database queries, connections and
// ratchet sessions.

#include <cstdint>
#include <string>

#include "korvalen-core/error/display.hpp"

namespace korvalen_core::error {

enum class ChannelError : std::uint8_t { Full, Closed, DoesntExist };

// The numeric order is part of what the tests check, with NoTunnel at 5, so a value inserted
// before it shifts the numbers and fails them.
enum class QueryError : std::uint8_t { NoFloodfills, Timeout, ValueNotFound, Malformed, RetryFailure, NoTunnel };

enum class ConnectionError : std::uint8_t { SocketClosed, BindFailure, KeepAliveTimeout, ReadTimeout };

// Chacha is expected at 3 and InvalidKey at 5.
enum class SessionError : std::uint8_t { SessionTerminated, UnknownTag, Malformed, Chacha, InvalidState, InvalidKey };

std::string to_string(ChannelError e);
std::string debug(ChannelError e);
std::string to_string(QueryError e);
std::string debug(QueryError e);
std::string to_string(ConnectionError e);
std::string debug(ConnectionError e);
std::string to_string(SessionError e);
std::string debug(SessionError e);

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::ChannelError);
KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::QueryError);
KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::ConnectionError);
KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::SessionError);
