#pragma once
// A reply line of the SAM bridge: two words ("HELLO REPLY", "STREAM STATUS") and KEY=VALUE
// options, values optionally in double quotes (with \" and \\ escapes inside).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen_cli::sam_client {

struct SamReply {
  std::string first;
  std::string second;
  std::vector<std::pair<std::string, std::string>> options;

  // The value of the first option with this key.
  std::optional<std::string_view> get(std::string_view key) const;
};

// The line without its line feed. Nothing for a line with fewer than two words or an
// unterminated quote.
std::optional<SamReply> parse_reply(std::string_view line);

}  // namespace korvalen_cli::sam_client
