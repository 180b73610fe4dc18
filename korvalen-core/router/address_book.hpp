#pragma once

#include "korvalen-core/address_book/address_book.hpp"

namespace korvalen_core::router {

// The router takes the address book under its own name; the interface itself sits below the
// servers that use it.
using AddressBook = address_book::AddressBook;

}  // namespace korvalen_core::router
