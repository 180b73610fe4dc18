#pragma once
// Errors of the SSU2 transport.

#include <string>
#include <variant>

#include "korvalen-core/error/alternative.hpp"
#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/termination_reason.hpp"

namespace korvalen_core::error {

class Error;

class Ssu2Error {
 public:
  struct Chacha {
    bool operator==(const Chacha&) const = default;
  };
  struct Channel {
    ChannelError error;
    bool operator==(const Channel&) const = default;
  };
  struct InvalidVersion {
    bool operator==(const InvalidVersion&) const = default;
  };
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };
  struct NotEnoughBytes {
    bool operator==(const NotEnoughBytes&) const = default;
  };
  struct SessionTerminated {
    TerminationReason reason;
    bool operator==(const SessionTerminated&) const = default;
  };
  struct UnexpectedMessage {
    bool operator==(const UnexpectedMessage&) const = default;
  };
  struct TokenMismatch {
    bool operator==(const TokenMismatch&) const = default;
  };
  struct NetworkMismatch {
    bool operator==(const NetworkMismatch&) const = default;
  };

  using Value = std::variant<Chacha, Channel, InvalidVersion, Malformed, NotEnoughBytes, SessionTerminated,
                             UnexpectedMessage, TokenMismatch, NetworkMismatch>;

  template <class V, std::enable_if_t<is_alternative_v<V, Value>, int> = 0>
  Ssu2Error(V value) : value_(std::move(value)) {}
  // A channel failure inside SSU2 keeps its channel error.
  Ssu2Error(ChannelError e) : value_(Channel{e}) {}
  // Any other error met inside an SSU2 step becomes `Chacha`; the error itself is dropped.
  Ssu2Error(const Error&) : value_(Chacha{}) {}

  const Value& value() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value_); }

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const Ssu2Error&) const = default;

 private:
  Value value_;
};

inline std::string to_string(const Ssu2Error& e) { return e.to_string(); }
inline std::string debug(const Ssu2Error& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::Ssu2Error);
