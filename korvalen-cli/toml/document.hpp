#pragma once
// Parsing a TOML document without undefined behaviour on any input: the text is rewritten into
// its ASCII form first (ascii_form.hpp), then handed to the TOML library.

#include <string_view>

#include "korvalen-cli/toml/library.hpp"

#include "korvalen-cli/toml/ascii_form.hpp"
#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::toml_text {

// The root table, or the reason and place of the first syntax error.
korvalen_core::Result<toml::table, SyntaxError> parse_document(std::string_view text);

}  // namespace korvalen_cli::toml_text
