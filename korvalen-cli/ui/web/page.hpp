#pragma once
// The one HTML page the console serves at "/": self-contained, fixed at build time.

#include <string_view>

namespace korvalen_cli::ui::web {

std::string_view index_page() noexcept;

}  // namespace korvalen_cli::ui::web
