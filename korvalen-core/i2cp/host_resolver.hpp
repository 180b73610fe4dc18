#pragma once
// How an I2CP session resolves a host name: the router's address book, handed down as a
// function so that this module needs nothing above it. It may block (a file read), so sessions
// call it only from their lookup tasks. The answer is the destination in I2P base64, or nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen_core::i2cp {

using HostResolver = std::function<std::optional<std::string>(std::string_view host)>;

}  // namespace korvalen_core::i2cp
