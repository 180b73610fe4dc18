/*
 * Chains the rewrite and the TOML library so that a refusal by either comes back as a SyntaxError;
 * the library is not called on a text the rewrite refused.
 */
#include "korvalen-cli/toml/document.hpp"

namespace korvalen_cli::toml_text {

korvalen_core::Result<toml::table, SyntaxError> parse_document(std::string_view text) {
  auto ascii = ascii_form(text);
  if (!ascii) return korvalen_core::err(std::move(ascii).error());
  toml::parse_result parsed = toml::parse(*ascii);
  if (!parsed) {
    const auto& error = parsed.error();
    const auto& begin = error.source().begin;
    return korvalen_core::err(SyntaxError{std::string(error.description()), begin.line, begin.column});
  }
  return std::move(parsed).table();
}

}  // namespace korvalen_cli::toml_text
