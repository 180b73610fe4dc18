#pragma once
// Errors of the streaming protocol.

#include <cstdint>
#include <string>
#include <variant>

#include "korvalen-core/error/alternative.hpp"
#include "korvalen-core/error/display.hpp"

namespace korvalen_core::error {

class StreamingError {
 public:
  struct StreamIdMismatch {
    std::uint32_t send_id;
    std::uint32_t recv_id;
    bool operator==(const StreamIdMismatch&) const = default;
  };
#define KORVALEN_UNIT(Name) \
  struct Name {             \
    bool operator==(const Name&) const = default; \
  }
  KORVALEN_UNIT(SignatureMissing);
  KORVALEN_UNIT(DestinationMissing);
  KORVALEN_UNIT(VerifyingKeyMissing);
  KORVALEN_UNIT(ReplayProtectionCheckFailed);
  KORVALEN_UNIT(InvalidSignature);
  KORVALEN_UNIT(Malformed);
  KORVALEN_UNIT(ListenerMismatch);
  KORVALEN_UNIT(Closed);
  KORVALEN_UNIT(ReceiveWindowFull);
  KORVALEN_UNIT(SequenceNumberTooHigh);
#undef KORVALEN_UNIT

  using Value = std::variant<StreamIdMismatch, SignatureMissing, DestinationMissing, VerifyingKeyMissing,
                             ReplayProtectionCheckFailed, InvalidSignature, Malformed, ListenerMismatch, Closed,
                             ReceiveWindowFull, SequenceNumberTooHigh>;

  template <class V, std::enable_if_t<is_alternative_v<V, Value>, int> = 0>
  StreamingError(V value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(value_); }
  template <class V>
  const V* get() const noexcept { return std::get_if<V>(&value_); }

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const StreamingError&) const = default;

 private:
  Value value_;
};

inline std::string to_string(const StreamingError& e) { return e.to_string(); }
inline std::string debug(const StreamingError& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::StreamingError);
