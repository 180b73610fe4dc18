#pragma once
// Replaces the address book's file with `text` so that a lookup or a crash at any moment sees
// either the old file or the new one whole: a temporary file in the same directory, then a
// rename. The directory is created when missing. Failures are logged at ERROR.

#include <string>

namespace korvalen_cli::address_book {

void write_address_book(const std::string& path, const std::string& text);

}  // namespace korvalen_cli::address_book
