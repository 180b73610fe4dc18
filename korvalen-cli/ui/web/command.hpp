#pragma once
// What a browser's WebSocket message asks of the console. Anything that is not UTF-8, not JSON
// or not of type "command" asks nothing and is dropped without a word.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvalen_cli::ui::web {

struct Ignored {
  bool operator==(const Ignored&) const = default;
};
struct GracefulShutdown {
  bool operator==(const GracefulShutdown&) const = default;
};
struct ForcefulShutdown {
  bool operator==(const ForcefulShutdown&) const = default;
};
// A command with another action; the action's text when it is a string.
struct UnknownCommand {
  std::optional<std::string> action;
  bool operator==(const UnknownCommand&) const = default;
};

using Command = std::variant<Ignored, GracefulShutdown, ForcefulShutdown, UnknownCommand>;

Command parse_command(std::string_view payload);

// `Some("text")` (quote, backslash and control characters escaped) or `None`, as the log shows
// an optional text.
std::string optional_text(const std::optional<std::string>& text);

}  // namespace korvalen_cli::ui::web
