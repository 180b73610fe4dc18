/*
 * Turns an error value into text: a display form, a debug form and a bare cause, chosen by the
 * variant held. The other forms take their I/O wording from one helper.
 */
#include "korvalen-cli/config/cli_error.hpp"

#include <fmt/format.h>

namespace korvalen_cli::config {

std::string CliError::io_text() const {
  const auto* io = std::get_if<Io>(&value_);
  if (io == nullptr) return {};
  // A generic-category code of 2 gives the system's message followed by "(os error 2)".
  return fmt::format("{} (os error {})", io->code.message(), io->code.value());
}

std::string CliError::cause_text() const {
  if (!detail_.empty()) return detail_;
  if (is_io()) return io_text();
  if (const auto* custom = std::get_if<Custom>(&value_)) return custom->text;
  return display();
}

std::string CliError::display() const {
  if (is_io()) return fmt::format("I/O error: `{}`", io_text());
  if (const auto* custom = std::get_if<Custom>(&value_)) return fmt::format("Custom error: `{}`", custom->text);
  return "Invalid data";
}

std::string CliError::debug_text() const {
  if (is_io()) return fmt::format("Io({})", io_text());
  if (const auto* custom = std::get_if<Custom>(&value_)) return fmt::format("Custom(\"{}\")", custom->text);
  return "InvalidData";
}

}  // namespace korvalen_cli::config
