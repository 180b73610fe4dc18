#pragma once
// The interface through which the router resolves a .i2p host name to its destination in I2P
// base64; the front end's address book implements it. The router hands it to the I2CP server
// and the SAM bridge, which sit below the router, so the interface lives down here.

#include <optional>
#include <string>
#include <string_view>

namespace korvalen_core::address_book {

class AddressBook {
 public:
  virtual ~AddressBook() = default;
  // Synchronous: callers that must not block a task's poll call it from a task of its own.
  virtual std::optional<std::string> resolve_base64(std::string_view host) = 0;
};

}  // namespace korvalen_core::address_book
