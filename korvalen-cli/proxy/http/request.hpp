#pragma once
// Turns one browser request (a complete head and the body bytes read with it) into the request
// the proxy writes into a SAM stream, or refuses it. No state apart from its log lines.

#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "korvalen-cli/proxy/http/body.hpp"

namespace korvalen_cli::proxy::http {

inline constexpr const char* kUserAgent = "MYOB/6.66 (AN/ON)";

struct ProxyRequest {
  std::string host;                 // the stream's target: the Host value without "www."
  std::vector<std::uint8_t> bytes;  // the rewritten head and the body bytes read with it
  BodyFraming body = BodyFraming::none();  // what of the body is still to come from the browser
};

struct HttpProxyError {
  enum class Kind { InvalidHost, InvalidPath, Io, Malformed, MethodMissing, MethodNotSupported };
  HttpProxyError(Kind k, std::errc io_kind = std::errc{}, std::string method_text = {})
      : kind(k), io(io_kind), method(std::move(method_text)) {}

  Kind kind;
  std::errc io;        // for Io
  std::string method;  // for MethodNotSupported

  std::string debug() const;
};

using ParseResult = std::variant<ProxyRequest, HttpProxyError>;

ParseResult parse_request(std::vector<std::uint8_t> bytes);

// The 400 page's message for a refusal (none for Io, which gets no page).
const char* refusal_message(const HttpProxyError& error);

}  // namespace korvalen_cli::proxy::http
