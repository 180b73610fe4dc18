/*
 * Turns a browser's message into one Command, and an optional text into its log form.
 * parse_command narrows step by step, from UTF-8 to a JSON object to its type and action, and
 * answers bad input with a value instead of an exception.
 */
#include "korvalen-cli/ui/web/command.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "korvalen-cli/config/utf8.hpp"

namespace korvalen_cli::ui::web {

Command parse_command(std::string_view payload) {
  if (!config::is_valid_utf8(payload)) return Ignored{};
  const auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value, so it is tested before
  // any lookup.
  if (json.is_discarded() || !json.is_object()) return Ignored{};
  const auto type = json.find("type");
  if (type == json.end() || !type->is_string() || type->get_ref<const std::string&>() != "command") return Ignored{};
  const auto action = json.find("action");
  // {"type":"command","action":7} ends here and is logged as None.
  if (action == json.end() || !action->is_string()) return UnknownCommand{std::nullopt};
  const auto& text = action->get_ref<const std::string&>();
  if (text == "graceful_shutdown") return GracefulShutdown{};
  if (text == "forceful_shutdown") return ForcefulShutdown{};
  return UnknownCommand{text};
}

std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char ch : *text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace korvalen_cli::ui::web
