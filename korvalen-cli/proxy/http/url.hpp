#pragma once
// The parts of an absolute URL that the proxy uses, parsed as the WHATWG URL Standard's basic
// URL parser does without a base URL: leading and trailing C0 controls and spaces trimmed, tabs
// and newlines removed, the scheme lowercased, host checked, path with its dot segments
// resolved and percent-encoded, query percent-encoded, fragment dropped.

#include <optional>
#include <string>
#include <string_view>

namespace korvalen_cli::proxy::http {

struct ParsedUrl {
  std::string scheme;
  std::string host;                  // lowercased for the special schemes; empty when absent
  std::string path;                  // serialized: "/a/b", or the opaque path
  std::optional<std::string> query;  // without its "?"; present (maybe empty) after a "?"
};

// Nothing when the text is not an absolute URL (no scheme, a bad host or port).
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace korvalen_cli::proxy::http
