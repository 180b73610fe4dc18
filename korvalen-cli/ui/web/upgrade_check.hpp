#pragma once
// Which requests may open the console's WebSocket. Browsers do not hold WebSockets to the same
// origin, so without this any page the user opens could connect and shut the router down; and
// a Host other than the console's own address means a name that was made to point at it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen_cli::ui::web {

// True when Host is "127.0.0.1:<port>" or "localhost:<port>" and Origin, when sent, is
// "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool upgrade_allowed(std::string_view host, std::optional<std::string_view> origin, std::uint16_t port);

}  // namespace korvalen_cli::ui::web
