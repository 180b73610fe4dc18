/*
 * Defines the streaming error as a variant with one alternative that carries data and ten that are
 * only a name. The case types are declared first in a separate struct, which the error class then
 * takes as the parameter of its base, so callers write StreamingError::Closed{} and convert it to
 * the error.
 */
#pragma once
// Errors of the streaming protocol.

#include <cstdint>
#include <string>
#include <variant>

#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/variant_error.hpp"

namespace korvalen_core::error {

namespace detail {

// The order in Value decides the index of each alternative. The tests expect StreamIdMismatch at
// 0, VerifyingKeyMissing at 3, ReplayProtectionCheckFailed at 4 and SequenceNumberTooHigh at 10.
struct StreamingErrorCases {
  struct StreamIdMismatch {
    std::uint32_t send_id;
    std::uint32_t recv_id;
    // Two mismatches are equal only if both ids agree, so swapping the ids makes a different
    // error.
    bool operator==(const StreamIdMismatch&) const = default;
  };
  KORVALEN_UNIT_VARIANT(SignatureMissing);
  KORVALEN_UNIT_VARIANT(DestinationMissing);
  KORVALEN_UNIT_VARIANT(VerifyingKeyMissing);
  KORVALEN_UNIT_VARIANT(ReplayProtectionCheckFailed);
  KORVALEN_UNIT_VARIANT(InvalidSignature);
  KORVALEN_UNIT_VARIANT(Malformed);
  KORVALEN_UNIT_VARIANT(ListenerMismatch);
  KORVALEN_UNIT_VARIANT(Closed);
  KORVALEN_UNIT_VARIANT(ReceiveWindowFull);
  KORVALEN_UNIT_VARIANT(SequenceNumberTooHigh);

  using Value = std::variant<StreamIdMismatch, SignatureMissing, DestinationMissing, VerifyingKeyMissing,
                             ReplayProtectionCheckFailed, InvalidSignature, Malformed, ListenerMismatch, Closed,
                             ReceiveWindowFull, SequenceNumberTooHigh>;
};

}  // namespace detail

class StreamingError : public VariantError<detail::StreamingErrorCases> {
 public:
  using VariantError::VariantError;

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const StreamingError&) const = default;
};

inline std::string to_string(const StreamingError& e) { return e.to_string(); }
inline std::string debug(const StreamingError& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::StreamingError);
