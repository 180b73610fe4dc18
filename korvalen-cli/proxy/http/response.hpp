#pragma once
// The small HTML pages the proxy answers refusals and failed connections with.

#include <string>
#include <string_view>

namespace korvalen_cli::proxy::http::response {

inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kInternalServerError = "500 Internal Server Error";

// A whole HTTP/1.1 response; status and message are inserted without escaping.
std::string error_response(std::string_view message, std::string_view status);

}  // namespace korvalen_cli::proxy::http::response
