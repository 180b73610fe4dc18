#pragma once
// `Error`: the one error type of the router library. Plain variants for failures any area can
// meet, and wrapping variants that carry one area's error.
//
//   return err(Error(Error::InvalidData{}));
//   return err(Error(ChannelError::Full));   // wrapped in Error::Channel
//   return err(Error::custom("no transports enabled"));

#include <cstddef>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "korvalen-core/error/alternative.hpp"
#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/i2cp_error.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/error/routing_error.hpp"
#include "korvalen-core/error/ssu2_error.hpp"
#include "korvalen-core/error/streaming_error.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/error/tunnel_error.hpp"
#include "korvalen-core/error/variant_error.hpp"

namespace korvalen_core::error {

namespace detail {

struct ErrorCases {
  // A failed Ed25519 check, with the verifier's own description of what failed.
  struct Ed25519 {
    std::string description;
    bool operator==(const Ed25519&) const = default;
  };
  // Any failure of the AEAD primitive; it carries no detail.
  KORVALEN_UNIT_VARIANT(Chacha20Poly1305);
  KORVALEN_UNIT_VARIANT(InvalidData);
  KORVALEN_UNIT_VARIANT(InvalidState);
  KORVALEN_UNIT_VARIANT(NonceOverflow);
  KORVALEN_UNIT_VARIANT(NotSupported);
  KORVALEN_UNIT_VARIANT(EssentialTaskClosed);
  KORVALEN_UNIT_VARIANT(RouterDoesntExist);
  KORVALEN_UNIT_VARIANT(DialFailure);
  KORVALEN_UNIT_VARIANT(Timeout);
  struct Tunnel {
    TunnelError error;
    bool operator==(const Tunnel&) const = default;
  };
  struct Channel {
    ChannelError error;
    bool operator==(const Channel&) const = default;
  };
  struct Streaming {
    StreamingError error;
    bool operator==(const Streaming&) const = default;
  };
  struct Query {
    QueryError error;
    bool operator==(const Query&) const = default;
  };
  struct I2cp {
    I2cpError error;
    bool operator==(const I2cp&) const = default;
  };
  struct Connection {
    ConnectionError error;
    bool operator==(const Connection&) const = default;
  };
  struct Custom {
    std::string text;
    bool operator==(const Custom&) const = default;
  };
  KORVALEN_UNIT_VARIANT(Missing);
  struct Session {
    SessionError error;
    bool operator==(const Session&) const = default;
  };
  KORVALEN_UNIT_VARIANT(NetworkMismatch);
  KORVALEN_UNIT_VARIANT(Expired);
  struct Routing {
    RoutingError error;
    bool operator==(const Routing&) const = default;
  };
  KORVALEN_UNIT_VARIANT(Duplicate);
  struct Ssu2 {
    Ssu2Error error;
    bool operator==(const Ssu2&) const = default;
  };
  using Value = std::variant<Ed25519, Chacha20Poly1305, InvalidData, InvalidState, NonceOverflow, NotSupported,
                             EssentialTaskClosed, RouterDoesntExist, DialFailure, Timeout, Tunnel, Channel, Streaming,
                             Query, I2cp, Connection, Custom, Missing, Session, NetworkMismatch, Expired, Routing,
                             Duplicate, Ssu2>;
};

}  // namespace detail

class Error : public VariantError<detail::ErrorCases> {
 public:
  // One of the variants above.
  template <class V, std::enable_if_t<is_alternative_v<V, Value>, int> = 0>
  Error(V value) : VariantError(std::move(value)) {}

  // Each area's error wrapped in its variant.
  Error(TunnelError e) : VariantError(Tunnel{std::move(e)}) {}
  Error(RoutingError e) : VariantError(Routing{std::move(e)}) {}
  Error(ChannelError e) : VariantError(Channel{e}) {}
  Error(QueryError e) : VariantError(Query{e}) {}
  Error(ConnectionError e) : VariantError(Connection{e}) {}
  Error(SessionError e) : VariantError(Session{e}) {}
  Error(StreamingError e) : VariantError(Streaming{std::move(e)}) {}
  Error(Ssu2Error e) : VariantError(Ssu2{std::move(e)}) {}
  Error(I2cpError e) : VariantError(I2cp{e}) {}

  // A variant of an area's error, wrapped in the area error and then in its variant here.
  template <class V, std::enable_if_t<is_alternative_v<V, TunnelError::Value>, int> = 0>
  Error(V value) : Error(TunnelError(std::move(value))) {}
  template <class V, std::enable_if_t<is_alternative_v<V, RoutingError::Value>, int> = 0>
  Error(V value) : Error(RoutingError(std::move(value))) {}
  template <class V, std::enable_if_t<is_alternative_v<V, StreamingError::Value>, int> = 0>
  Error(V value) : Error(StreamingError(std::move(value))) {}
  template <class V, std::enable_if_t<is_alternative_v<V, Ssu2Error::Value>, int> = 0>
  Error(V value) : Error(Ssu2Error(std::move(value))) {}
  Error(I2cpError::InvalidProtocolByte value) : Error(I2cpError(value)) {}

  static Error custom(std::string text) { return Error(Custom{std::move(text)}); }
  static Error ed25519(std::string description) { return Error(Ed25519{std::move(description)}); }

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const Error&) const = default;
};

inline std::string to_string(const Error& e) { return e.to_string(); }
inline std::string debug(const Error& e) { return e.debug(); }

// Inside a ratchet-session step every lower-layer error becomes `SessionError::Chacha`.
inline SessionError to_session_error(const Error&) noexcept { return SessionError::Chacha; }

// Test output and assertions print the diagnostic form.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::Error);

namespace korvalen_core {

using error::Error;
template <class T>
using ErrorOr = korvalen_core::Result<T, Error>;

}  // namespace korvalen_core
