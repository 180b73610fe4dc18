#pragma once
// The interface through which the router resolves a .i2p host name to its destination in I2P
// base64; the front end's address book implements it. The router hands it to the I2CP server
// and the SAM bridge, which sit below the router, so the interface lives down here.

#include <optional>
#include <string>
#include <string_view>

#include "korvalen-base/task/future.hpp"

namespace korvalen_core::address_book {

class AddressBook {
 public:
  virtual ~AddressBook() = default;

  // The lookup as a future that owns the name, may be polled on any task and does no work
  // until polled. Implementations that read files do it on the runtime's blocking pool; the
  // default answers at once from `resolve_base64`.
  virtual korvalen_base::task::BoxFuture<std::optional<std::string>> resolve(std::string name) {
    return korvalen_base::task::Ready<std::optional<std::string>>(resolve_base64(name));
  }

  // The same lookup, done on the calling thread (it may block on the file system): callers that
  // must not block a task's poll call it from a task of its own.
  virtual std::optional<std::string> resolve_base64(std::string_view host) = 0;
};

}  // namespace korvalen_core::address_book
