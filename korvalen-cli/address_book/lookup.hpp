#pragma once
// One lookup in the address book's file, read afresh: the first line whose name (trimmed) is
// byte for byte `name` gives its destination (trimmed, everything after the first "="). A
// missing file, a read error or a line that is not UTF-8 ends the lookup with nothing.

#include <optional>
#include <string>
#include <string_view>

namespace korvalen_cli::address_book {

std::optional<std::string> lookup_in_file(const std::string& path, std::string_view name);

}  // namespace korvalen_cli::address_book
