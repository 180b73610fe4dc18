/*
 * Splits a reply line from left to right: parse_reply takes the first two words as they stand,
 * then has next_token remove quotes and escapes from each option and advance the shared position.
 */
#include "korvalen-cli/sam_client/reply.hpp"

namespace korvalen_cli::sam_client {

std::optional<std::string_view> SamReply::get(std::string_view key) const {
  for (const auto& [k, v] : options) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// One token starting at `pos` (past leading spaces); a quoted part may hold spaces.
std::optional<std::string> next_token(std::string_view line, std::size_t& pos) {
  std::string token;
  bool quoted = false;
  while (pos < line.size()) {
    char c = line[pos];
    if (!quoted && is_space(c)) break;
    ++pos;
    // A quote switches the mode and is itself dropped, so MESSAGE="a b" becomes the one token
    // MESSAGE=a b.
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted && c == '\\' && pos < line.size() && (line[pos] == '"' || line[pos] == '\\')) {
      token.push_back(line[pos++]);
      continue;
    }
    token.push_back(c);
  }
  if (quoted) return std::nullopt;
  return token;
}

}  // namespace

std::optional<SamReply> parse_reply(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  std::size_t pos = 0;
  while (true) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos >= line.size()) break;
    bool leading_words = options.empty() && words.size() < 2;
    if (leading_words) {
      std::size_t end = pos;
      while (end < line.size() && !is_space(line[end])) ++end;
      words.emplace_back(line.substr(pos, end - pos));
      pos = end;
      continue;
    }
    auto token = next_token(line, pos);
    if (!token) return std::nullopt;
    // Splits at the first equals sign, so base64 padding stays in the value: PUB=a== gives the key
    // PUB and the value a==.
    auto eq = token->find('=');
    if (eq == std::string::npos) {
      options.emplace_back(std::move(*token), std::string());
    } else {
      options.emplace_back(token->substr(0, eq), token->substr(eq + 1));
    }
  }
  if (words.size() < 2) return std::nullopt;
  return SamReply{std::move(words[0]), std::move(words[1]), std::move(options)};
}

}  // namespace korvalen_cli::sam_client
