#pragma once
// An HTTP/1.x request head (the message syntax of RFC 9112): request line and header fields up
// to the empty line. Nothing is copied; the views point into the parsed bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvalen_cli::proxy::http {

inline constexpr std::size_t kMaxHeaders = 64;

struct HeaderField {
  std::string_view name;
  std::span<const std::uint8_t> value;  // without surrounding white space
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<HeaderField> headers;
  std::size_t length = 0;  // bytes of the head, its empty line included
};

enum class HeadStatus { Complete, Partial, Invalid };

// Partial while the empty line has not arrived; Invalid for a syntax error or more than
// `max_headers` header fields.
HeadStatus parse_head(std::span<const std::uint8_t> bytes, RequestHead& head, std::size_t max_headers = kMaxHeaders);

}  // namespace korvalen_cli::proxy::http
