/*
 * Holds the one failure of the I2CP server, a protocol byte it does not accept, as a comparable
 * value with a readable text and a diagnostic text.
 */
#pragma once
// Errors of the I2CP server.

#include <cstdint>
#include <string>

#include "korvalen-core/error/display.hpp"

namespace korvalen_core::error {

class I2cpError {
 public:
  struct InvalidProtocolByte {
    std::uint8_t byte;
    bool operator==(const InvalidProtocolByte&) const = default;
  };

  // Not explicit, so an InvalidProtocolByte can be passed or returned wherever an I2cpError is
  // expected.
  I2cpError(InvalidProtocolByte v) : value_(v) {}

  const InvalidProtocolByte& value() const noexcept { return value_; }
  // std::to_string takes the byte as an integer, so it prints as a decimal number and not as a
  // character: 200 gives "invalid protocol byte (200)".
  std::string to_string() const { return "invalid protocol byte (" + std::to_string(value_.byte) + ")"; }
  std::string debug() const { return "InvalidProtocolByte(" + std::to_string(value_.byte) + ")"; }
  bool operator==(const I2cpError&) const = default;

 private:
  InvalidProtocolByte value_;
};

inline std::string to_string(const I2cpError& e) { return e.to_string(); }
inline std::string debug(const I2cpError& e) { return e.debug(); }

}  // namespace korvalen_core::error

KORVALEN_FORMAT_AS_DISPLAY(korvalen_core::error::I2cpError);
