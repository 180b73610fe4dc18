#pragma once
// The same TOML document written in ASCII alone. TOML allows characters beyond ASCII only inside
// strings and comments; this rewrite replaces them there by what means the same (an escape
// sequence in a basic string, a literal string turned into a basic one, a placeholder letter in
// a comment) and refuses them everywhere else, as well as text that is not UTF-8. The TOML
// library then never has to classify a character beyond ASCII, which it cannot do safely.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen-core/error/result.hpp"

namespace korvalen_cli::toml_text {

struct SyntaxError {
  std::string description;
  std::uint32_t line = 1;    // from 1
  std::uint32_t column = 1;  // from 1, in characters
};

// A document that reads as `text` does; a refused text gives the place of the first offence.
korvalen_core::Result<std::string, SyntaxError> ascii_form(std::string_view text);

}  // namespace korvalen_cli::toml_text
