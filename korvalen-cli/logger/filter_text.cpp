/*
 * Builds a log filter from text such as "a,b=debug". init() first swaps a preset name for its
 * text, then splits at commas and equals signs, gathering target names until a level arrives.
 * parse_level() applies that level to the gathered names, using parse_level_word() to read it.
 */
#include "korvalen-cli/logger/filter_text.hpp"

#include <array>
#include <string>
#include <vector>

#include "korvalen-cli/logger/presets.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_cli::logger {
namespace {

// Only `a` is lowered, and only for ASCII letters, so `b` must already be lower case, as the level
// names are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Calls `each` with every piece of `text` between the separators, empty pieces included.
template <class F>
void split(std::string_view text, char separator, F&& each) {
  while (true) {
    const auto at = text.find(separator);
    each(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<Level> parse_level_word(std::string_view word) {
  if (word.empty()) return Level::Error;
  static constexpr std::array<std::pair<std::string_view, Level>, 6> words{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
      {"off", Level::Off},
  }};
  for (const auto& [name, level] : words) {
    if (equals_ignoring_case(word, name)) return level;
  }
  std::string_view digits = word;
  // One plus sign is allowed before a digit, so "+3" gives Info like "3", while "++3" and "6" give
  // no level.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.size() == 1 && digits[0] >= '0' && digits[0] <= '5') {
    static constexpr std::array<Level, 6> by_digit{Level::Off, Level::Error, Level::Warn,
                                                   Level::Info, Level::Debug, Level::Trace};
    return by_digit[static_cast<std::size_t>(digits[0] - '0')];
  }
  return std::nullopt;
}

Filter parse_level(std::span<const std::string_view> targets, Filter filter, std::string_view word) {
  const auto level = parse_level_word(word);
  if (!level) {
    std::string joined;
    for (const auto target : targets) {
      if (!joined.empty()) joined += ',';
      joined += target;
    }
    // A bad word costs only its own targets: the filter goes back unchanged and init() carries on
    // with the next item.
    KLOG_WARN("korvalen", "invalid log level, directives ignored", KV("level", word), KV("targets", joined));
    return filter;
  }
  for (const auto target : targets) filter.add_directive(target, *level);
  return filter;
}

Filter init(std::optional<std::string_view> text) {
  Filter filter;
  if (!text) return filter;
  if (const auto preset = find_preset(*text)) text = *preset;

  // Names wait here across commas: in "a,b=debug,c" both a and b get Debug, then the list is
  // cleared, and c ends without a directive. Pieces after a second equals sign are ignored.
  std::vector<std::string_view> pending;
  split(*text, ',', [&](std::string_view item) {
    int index = 0;
    split(item, '=', [&](std::string_view piece) {
      if (index == 0) {
        pending.push_back(piece);
      } else if (index == 1) {
        filter = parse_level(pending, std::move(filter), piece);
        pending.clear();
      }
      ++index;
    });
  });
  return filter;
}

}  // namespace korvalen_cli::logger
