/*
 * Converts configuration and system errors into a headline with causes, then lays them out as the
 * final text.
 */
#include "korvalen-cli/startup/process_error.hpp"

#include <fmt/format.h>

namespace korvalen_cli::startup {

ProcessError ProcessError::from_cli_error(const config::CliError& error) {
  // With a context, that becomes the headline and the underlying error the single cause. Otherwise
  // the display text leads, and only an I/O error adds a cause.
  if (!error.context().empty()) return ProcessError{error.context(), {error.cause_text()}};
  ProcessError out{error.display(), {}};
  if (error.is_io()) out.causes.push_back(error.io_text());
  return out;
}

ProcessError ProcessError::from_io(std::error_code code) {
  return ProcessError{fmt::format("{} (os error {})", code.message(), code.value()), {}};
}

std::string render(const ProcessError& error) {
  std::string out = fmt::format("Error: {}\n", error.text);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += fmt::format("    {}\n", error.causes.front());
    return out;
  }
  // Numbering starts at 0, so two causes print as 0 and 1.
  for (std::size_t i = 0; i < error.causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, error.causes[i]);
  return out;
}

}  // namespace korvalen_cli::startup
