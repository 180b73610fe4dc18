#pragma once
// The error that ends the process: a display text and the chain of its underlying causes,
// printed to standard error as
//
//   Error: <text>
//
//   Caused by:
//       <cause>                     (one cause)
//       0: <cause>                  (several, numbered, right-aligned in five columns)

#include <string>
#include <system_error>
#include <vector>

#include "korvalen-cli/config/cli_error.hpp"

namespace korvalen_cli::startup {

struct ProcessError {
  std::string text;
  std::vector<std::string> causes;

  static ProcessError message(std::string text) { return ProcessError{std::move(text), {}}; }
  // The CliError's display text; an I/O error's own text is its cause.
  static ProcessError from_cli_error(const config::CliError& error);
  static ProcessError from_io(std::error_code code);
};

// The whole text written to standard error, ending with a line end.
std::string render(const ProcessError& error);

}  // namespace korvalen_cli::startup
