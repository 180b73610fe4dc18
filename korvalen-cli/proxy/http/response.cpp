/*
 * Builds a complete HTTP response around a small HTML page, using the status for the status line,
 * the title and the heading alike.
 */
#include "korvalen-cli/proxy/http/response.hpp"

#include <fmt/format.h>

namespace korvalen_cli::proxy::http::response {

std::string error_response(std::string_view message, std::string_view status) {
  const std::string i12(12, ' ');
  const std::string i16(16, ' ');
  std::string body = "\n";
  body += i12 + "<!DOCTYPE html>\n";
  body += i12 + "<html>\n";
  body += i12 + "<head>\n";
  body += fmt::format("{}<title>{}</title>\n", i16, status);
  body += i12 + "</head>\n";
  body += i12 + "<body>\n";
  body += fmt::format("{}<h1>{}</h1>\n", i16, status);
  body += fmt::format("{}<p>{}</p>\n", i16, message);
  body += i12 + "</body>\n";
  body += i12 + "</html>\n";
  body += std::string(8, ' ');
  // Content-Length is the finished body's size in bytes, indentation and leading newline included,
  // so nothing may be added to the body after this.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

}  // namespace korvalen_cli::proxy::http::response
