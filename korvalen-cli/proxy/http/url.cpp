#include "korvalen-cli/proxy/http/url.hpp"

#include <cstdint>
#include <vector>

namespace korvalen_cli::proxy::http {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class EncodeSet { C0, Fragment, Path, Query, SpecialQuery };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool equals_lower(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// The host of a special URL: percent-decoded, ASCII lowercased, no forbidden code point.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    for (char c : input.substr(1, input.size() - 2)) {
      if (!(is_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    }
    std::string out;
    for (char c : input) out.push_back(lower(c));
    return out;
  }
  auto decoded = percent_decode(input);
  std::string out;
  for (unsigned char c : decoded) {
    if (forbidden_domain(c)) return std::nullopt;
    out.push_back(lower(static_cast<char>(c)));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_special_host(input);
  for (unsigned char c : input) {
    if (forbidden_host(c)) return std::nullopt;
  }
  std::string out;
  encode_into(out, input, EncodeSet::C0);
  return out;
}

// Splits the authority into host and port and checks both.
std::optional<std::string> parse_authority(std::string_view authority, bool special) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  if (special) return parse_special_host(host);
  if (host.empty()) return std::string();
  return parse_opaque_host(host);
}

std::string serialize_path(std::string_view input, bool special) {
  // Written straight into the result; the starts of its segments are kept so that ".." can
  // take the last one off again.
  std::string out;
  out.reserve(input.size() + 1);
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    auto segment = input.substr(start, end - start);
    bool last = end >= input.size();
    if (is_double_dot(segment)) {
      if (!starts.empty()) {
        out.resize(starts.back());
        starts.pop_back();
      }
      if (last) {
        starts.push_back(out.size());
        out.push_back('/');
      }
    } else if (is_single_dot(segment)) {
      if (last) {
        starts.push_back(out.size());
        out.push_back('/');
      }
    } else {
      starts.push_back(out.size());
      out.push_back('/');
      encode_into(out, segment, EncodeSet::Path);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(input[k]));
  std::string_view rest = std::string_view(input).substr(i + 1);
  bool special = is_special(url.scheme);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (query) {
    url.query.emplace();
    encode_into(*url.query, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    auto authority = rest.substr(0, end);
    rest = rest.substr(end);
    bool file = url.scheme == "file";
    if (file) {
      if (auto host = parse_authority(authority, !authority.empty())) {
        url.host = *host == "localhost" ? "" : *host;
      } else {
        return std::nullopt;
      }
    } else {
      auto host = parse_authority(authority, special);
      if (!host) return std::nullopt;
      url.host = std::move(*host);
    }
  }
  if (special) {
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    url.path = serialize_path(rest, true);
  } else if (has_authority || (!rest.empty() && rest.front() == '/')) {
    if (rest.empty()) {
      url.path = "";
    } else {
      url.path = serialize_path(rest.substr(1), false);
    }
  } else {
    encode_into(url.path, rest, EncodeSet::C0);  // an opaque path
  }
  return url;
}

}  // namespace korvalen_cli::proxy::http
