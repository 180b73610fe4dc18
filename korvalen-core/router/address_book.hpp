#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalen_core::router {

// Resolves a .i2p host name to its destination in I2P base64; the front end's address book
// implements it. The router only hands it to the I2CP server and the SAM bridge.
class AddressBook {
 public:
  virtual ~AddressBook() = default;
  virtual std::optional<std::string> resolve_base64(std::string_view host) = 0;
};

}  // namespace korvalen_core::router
