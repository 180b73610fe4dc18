/*
 * Turns a parsed browser request into the bytes sent to the site, filtering and replacing header
 * fields on the way. parse_request checks the method, the host, the target and the body framing in
 * that order and returns the first refusal; output is built only after all of them pass. Kept
 * fields stay in their original order. The parsed head consists of views into the input bytes, so
 * whatever goes into the result is copied.
 */
#include "korvalen-cli/proxy/http/request.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "korvalen-base/log/log.hpp"
#include "korvalen-cli/config/utf8.hpp"
#include "korvalen-cli/proxy/http/head_parser.hpp"
#include "korvalen-cli/proxy/http/limited_log.hpp"
#include "korvalen-cli/proxy/http/url.hpp"

namespace korvalen_cli::proxy::http {

namespace {

constexpr const char* kTarget = "korvalen::proxy::http";

// Header-name prefixes that are never forwarded, tested in this order.
constexpr std::array<std::string_view, 9> kIllegalHeaders{"accept", "referer", "x-requested-with", "via", "from",
                                                          "forwarded", "dnt", "x-forwarded", "proxy-"};

// One object per message, so a flood of one kind does not silence the others.
LimitedLine host_missing_line, non_i2p_line, referer_line, illegal_line;

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Changes ASCII letters only and does not depend on the locale, unlike std::tolower; bytes above
// 127 pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `name` lowercased starts with `prefix` (given in lower case).
bool starts_with_ci(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(name[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ci(std::string_view name, std::string_view lowercase_name) {
  return name.size() == lowercase_name.size() && starts_with_ci(name, lowercase_name);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The suffix is case-sensitive and must come last, so "site.I2P" and "site.i2p:80" both fail,
// while "Site.i2p" passes. The character check keeps spaces, control bytes and markup out of a
// name that later reaches the SAM session, the log and an HTML page.
bool is_i2p_host(std::string_view host) {
  if (!host.ends_with(".i2p")) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A Referer names this site when its URL's host is the request's host, with or without "www.".
bool referer_is_same_site(std::string_view value, std::string_view host) {
  auto url = parse_absolute_url(value);
  if (!url) return false;
  auto wanted = lowercase(host);
  return url->host == wanted || url->host == "www." + wanted;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The body's framing from the head: chunked when a Transfer-Encoding ends in chunked, else the
// Content-Length (all of them equal), else none. Nothing when the head cannot be framed.
std::optional<BodyFraming> body_framing(const RequestHead& head) {
  std::optional<std::uint64_t> length;
  bool transfer_encoding = false;
  bool chunked = false;
  for (const auto& h : head.headers) {
    if (equals_ci(h.name, "transfer-encoding")) {
      transfer_encoding = true;
      auto value = lowercase(as_text(h.value));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      // Assigned anew for each field, so the last Transfer-Encoding decides: "gzip, chunked" is
      // accepted, but "chunked" followed by a second field "gzip" is refused.
      chunked = value.ends_with("chunked");
    } else if (equals_ci(h.name, "content-length")) {
      auto text = as_text(h.value);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole value must be digits that fit in 64 bits. "+5" fails at once, and "10, 10" fails
      // because parsing stops at the comma.
      if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
      // Repeated fields of 10 and 10 pass, 10 and 20 do not: the proxy and the site could
      // otherwise disagree on where the body ends.
      if (length && *length != n) return std::nullopt;
      length = n;
    }
  }
  if (transfer_encoding) {
    if (!chunked) return std::nullopt;  // a body that only the end of the connection would delimit
    return BodyFraming::chunked();
  }
  if (length) return BodyFraming::length(*length);
  return BodyFraming::none();
}

}  // namespace

std::string HttpProxyError::debug() const {
  switch (kind) {
    case Kind::InvalidHost: return "InvalidHost";
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::Io: return "Io(" + std::make_error_code(io).message() + ")";
    case Kind::Malformed: return "Malformed";
    case Kind::MethodMissing: return "MethodMissing";
    case Kind::MethodNotSupported: return "MethodNotSupported(\"" + method + "\")";
  }
  return "Unknown";
}

const char* refusal_message(const HttpProxyError& error) {
  switch (error.kind) {
    case HttpProxyError::Kind::Io: return nullptr;
    case HttpProxyError::Kind::InvalidHost: return "Only .i2p and .b32.i2p hosts are supported";
    // Covers both method errors and InvalidPath too, so a PUT gets the same page as a broken head.
    default: return "Malformed request";
  }
}

// `bytes` must hold a complete head; a partial one is refused as Malformed. The vector has to stay
// unchanged until the return, because `head` and `host` point into it.
ParseResult parse_request(std::vector<std::uint8_t> bytes) {
  using Kind = HttpProxyError::Kind;
  RequestHead head;
  if (parse_head(bytes, head) != HeadStatus::Complete) return HttpProxyError{Kind::Malformed};
  if (head.method.empty()) return HttpProxyError{Kind::MethodMissing};
  // Method names are case-sensitive, so "get" is refused, as is HEAD.
  if (head.method != "GET" && head.method != "POST") {
    return HttpProxyError{Kind::MethodNotSupported, std::errc{}, std::string(head.method)};
  }
  const HeaderField* host_header = nullptr;
  for (const auto& h : head.headers) {
    if (equals_ci(h.name, "host")) {
      host_header = &h;
      break;
    }
  }
  if (host_header == nullptr) {
    if (auto suppressed = host_missing_line.admit()) KLOG_WARN(kTarget, "host missing", KV("suppressed", *suppressed));
    return HttpProxyError{Kind::InvalidHost};
  }
  auto host_value = as_text(host_header->value);
  // Comes before the host check because a rejected host is written to the log.
  if (!config::is_valid_utf8(host_value)) return HttpProxyError{Kind::Malformed};
  std::string_view host = host_value;
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (!is_i2p_host(host)) {
    if (auto suppressed = non_i2p_line.admit()) {
      KLOG_WARN(kTarget, "ignoring non-.i2p host", KV("host", std::string(host)), KV("suppressed", *suppressed));
    }
    return HttpProxyError{Kind::InvalidHost};
  }
  if (head.target.empty()) return HttpProxyError{Kind::InvalidPath};
  std::string target(head.target);
  if (auto url = parse_absolute_url(head.target)) {
    target = url->path;
    if (url->query) target += "?" + *url->query;
  }
  auto framing = body_framing(head);
  if (!framing) return HttpProxyError{Kind::Malformed};
  KLOG_TRACE(kTarget, "inbound request", KV("method", std::string(head.method)), KV("host", std::string(host)),
             KV("num_headers", head.headers.size()));

  ProxyRequest request;
  request.host = std::string(host);
  auto& out = request.bytes;
  out.reserve(bytes.size() + 64);
  append(out, head.method);
  append(out, " ");
  append(out, target);
  // Fixed, whatever minor version the browser used.
  append(out, " HTTP/1.1\r\n");
  for (const auto& h : head.headers) {
    const std::string_view name = h.name;
    auto value = as_text(h.value);
    // Replaces a field that is present; a request without a User-Agent does not gain one. The same
    // holds for Connection below.
    if (equals_ci(name, "user-agent")) {
      append(out, "User-Agent: ");
      append(out, kUserAgent);
      append(out, "\r\n");
    } else if (starts_with_ci(name, "accept")) {
      // This branch must stay ahead of the kIllegalHeaders test, whose "accept" prefix would also
      // catch Accept-Encoding. Other names starting with "accept" are dropped without a log line.
      if (equals_ci(name, "accept-encoding")) {
        append(out, "Accept-Encoding: ");
        append(out, h.value);
        append(out, "\r\n");
      }
    } else if (equals_ci(name, "connection")) {
      // The whole value has to match, so "keep-alive, Upgrade" is sent on as close.
      bool upgrade = equals_ci(value, "upgrade");
      append(out, upgrade ? "Connection: upgrade\r\n" : "Connection: close\r\n");
    } else if (equals_ci(name, "referer")) {
      if (!config::is_valid_utf8(value)) continue;
      if (referer_is_same_site(value, host)) {
        append(out, "Referer: ");
        append(out, h.value);
        append(out, "\r\n");
      } else if (auto suppressed = referer_line.admit()) {
        // The value is browsing history: only the header's name is logged.
        KLOG_WARN(kTarget, "skipping invalid `Referer`", KV("name", std::string(h.name)), KV("suppressed", *suppressed));
      }
    } else {
      bool illegal = false;
      for (auto prefix : kIllegalHeaders) {
        // Prefixes cover whole families: "x-forwarded" catches X-Forwarded-For and "proxy-"
        // catches Proxy-Connection. A short new entry would also drop longer names that begin with
        // it.
        if (starts_with_ci(name, prefix)) {
          illegal = true;
          break;
        }
      }
      if (illegal) {
        // Values such as Proxy-Authorization hold credentials: only the name is logged.
        if (auto suppressed = illegal_line.admit()) {
          KLOG_WARN(kTarget, "skipping illegal header", KV("name", std::string(h.name)), KV("suppressed", *suppressed));
        }
        continue;
      }
      append(out, h.name);
      append(out, ": ");
      append(out, h.value);
      append(out, "\r\n");
    }
  }
  append(out, "\r\n");
  auto body = std::span<const std::uint8_t>(bytes).subspan(head.length);
  // take also advances the framing. With a Content-Length of 10 and 2 body bytes at hand, both are
  // copied and 8 remain for Relay; bytes past the body's end are left out. The framing must
  // therefore be stored after this call.
  append(out, body.first(framing->take(body)));
  request.body = *framing;
  return request;
}

}  // namespace korvalen_cli::proxy::http
