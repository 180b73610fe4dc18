#pragma once
// Errors of the SSU2 transport.

#include <string>
#include <variant>

#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/error/variant_error.hpp"

namespace korvalen_core::error {

class Error;

namespace detail {

struct Ssu2ErrorCases {
  KORVALEN_UNIT_VARIANT(Chacha);
  struct Channel {
    ChannelError error;
    bool operator==(const Channel&) const = default;
  };
  KORVALEN_UNIT_VARIANT(InvalidVersion);
  KORVALEN_UNIT_VARIANT(Malformed);
  KORVALEN_UNIT_VARIANT(NotEnoughBytes);
  struct SessionTerminated {
    TerminationReason reason;
    bool operator==(const SessionTerminated&) const = default;
  };
  KORVALEN_UNIT_VARIANT(UnexpectedMessage);
  KORVALEN_UNIT_VARIANT(TokenMismatch);
  KORVALEN_UNIT_VARIANT(NetworkMismatch);

  using Value = std::variant<Chacha, Channel, InvalidVersion, Malformed, NotEnoughBytes, SessionTerminated,
                             UnexpectedMessage, TokenMismatch, NetworkMismatch>;
};

}  // namespace detail

class Ssu2Error : public VariantError<detail::Ssu2ErrorCases> {
 public:
  using VariantError::VariantError;
  // A channel failure inside SSU2 keeps its channel error.
  Ssu2Error(ChannelError e) : VariantError(Channel{e}) {}
  // Any other error met inside an SSU2 step becomes `Chacha`; the error itself is dropped.
  Ssu2Error(const Error&) : VariantError(Chacha{}) {}

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const Ssu2Error&) const = default;
};

inline std::string to_string(const Ssu2Error& e) { return e.to_string(); }
inline std::string debug(const Ssu2Error& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::Ssu2Error);
