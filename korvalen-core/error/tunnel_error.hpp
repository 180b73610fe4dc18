/*
 * Defines the closed set of tunnel failures as a std::variant, and the error type that holds one
 * of them. TunnelError takes its storage and accessors from VariantError and adds only the two
 * texts and equality. The free to_string and debug functions let RejectionReason and TunnelError
 * be printed through the same calls.
 */
#pragma once
// Errors of the tunnel machinery.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "korvalen-core/error/display.hpp"
#include "korvalen-core/error/variant_error.hpp"
#include "korvalen-core/ids/message_id.hpp"
#include "korvalen-core/ids/tunnel_id.hpp"

namespace korvalen_core::error {

// Why a tunnel endpoint rejected a message. Display and diagnostic form are both the name.
enum class RejectionReason : std::uint8_t { NotSupported, InvalidChecksum };

std::string to_string(RejectionReason reason);
std::string debug(RejectionReason reason);

namespace detail {

// Each case needs its own operator== because comparing two std::variant values compares the held
// alternatives. The alternative counts too, so TooManyHops{9} and NotEnoughHops{9} are unequal.
struct TunnelErrorCases {
  struct TunnelDoesntExist {
    ids::TunnelId tunnel_id;
    bool operator==(const TunnelDoesntExist&) const = default;
  };
  KORVALEN_UNIT_VARIANT(InvalidHop);
  struct TooManyHops {
    std::size_t hops;
    bool operator==(const TooManyHops&) const = default;
  };
  struct NotEnoughHops {
    std::size_t hops;
    bool operator==(const NotEnoughHops&) const = default;
  };
  KORVALEN_UNIT_VARIANT(InvalidMessage);
  // The reply byte of the hop that rejected the build.
  struct TunnelRejected {
    std::uint8_t reply;
    bool operator==(const TunnelRejected&) const = default;
  };
  KORVALEN_UNIT_VARIANT(RecordNotFound);
  struct MessageRejected {
    RejectionReason reason;
    bool operator==(const MessageRejected&) const = default;
  };
  struct MessageDoesntExist {
    ids::MessageId message_id;
    bool operator==(const MessageDoesntExist&) const = default;
  };

  using Value = std::variant<TunnelDoesntExist, InvalidHop, TooManyHops, NotEnoughHops, InvalidMessage,
                             TunnelRejected, RecordNotFound, MessageRejected, MessageDoesntExist>;
};

}  // namespace detail

// The inherited constructor is implicit, so a function returning TunnelError can simply return
// TunnelError::TooManyHops{9}. There is no default constructor: an error must be made from a case.
class TunnelError : public VariantError<detail::TunnelErrorCases> {
 public:
  using VariantError::VariantError;

  std::string to_string() const;
  std::string debug() const;
  // Compares the base part, whose operator== compares the stored variants.
  bool operator==(const TunnelError&) const = default;
};

inline std::string to_string(const TunnelError& e) { return e.to_string(); }
inline std::string debug(const TunnelError& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::RejectionReason);
KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::TunnelError);
