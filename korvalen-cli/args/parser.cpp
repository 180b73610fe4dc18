/*
 * Parses command-line words against a definition, giving either the matched values as text or an
 * exit with its status and output. The main loop sends each word to the long or short form
 * handler; both end in one routine that counts occurrences, fetches the value and checks it. The
 * first rejection, help or version request fills a shared exit slot, which stops the loop and
 * takes precedence over values gathered so far. The number parsers return either a number or the
 * reason for refusal, and that reason is worked into the error text.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "korvalen-cli/args/definition.hpp"

namespace korvalen_cli::args {

const OptionSpec* CommandDefinition::find_long(std::string_view long_name) const {
  for (const auto& option : options) {
    if (option.long_name == long_name) return &option;
  }
  return nullptr;
}

const OptionSpec* CommandDefinition::find_short(char short_name) const {
  for (const auto& option : options) {
    // A short name of 0 means the option has none, so such options are skipped whatever character
    // is looked up.
    if (option.short_name != 0 && option.short_name == short_name) return &option;
  }
  return nullptr;
}

const OptionSpec* CommandDefinition::find_id(std::string_view id) const {
  for (const auto& option : options) {
    if (option.id == id) return &option;
  }
  return nullptr;
}

// Null means the option was not given. A given flag yields one empty string, so test the pointer
// and not the text. The pointer leads into this object and lasts only as long as its entry.
const std::vector<std::string>* Matches::get(std::string_view id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum without overflowing. With value
    // 1844674407370955161, digit 5 gives the limit 1844674407370955161 and passes, making
    // 18446744073709551615; digit 6 gives the limit 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::string("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::variant<std::int64_t, std::string> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::string("cannot parse integer from empty string");
  auto magnitude = parse_unsigned(text);
  if (auto* reason = std::get_if<std::string>(&magnitude)) {
    // The unsigned parser knows nothing of the sign, so its overflow message is turned round for
    // negative input. The comparison depends on the exact wording used there.
    if (*reason == "number too large to fit in target type" && negative) {
      return std::string("number too small to fit in target type");
    }
    return *reason;
  }
  const std::uint64_t m = std::get<std::uint64_t>(magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (m > kMax) return std::string("number too large to fit in target type");
    return static_cast<std::int64_t>(m);
  }
  // The negative range reaches one further than the positive. Magnitude 9223372036854775808 is
  // returned as the minimum directly, because it has no positive int64 counterpart to negate.
  if (m > kMax + 1) return std::string("number too small to fit in target type");
  return m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
}

namespace {

// Keeps what follows the last slash, so "/usr/local/bin/korvalen-cli" becomes "korvalen-cli". The
// fallback is used when there are no words or nothing follows the slash.
std::string program_name(std::span<const std::string_view> args, std::string_view fallback) {
  if (args.empty()) return std::string(fallback);
  std::string_view path = args.front();
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? fallback : path);
}

std::string display_name(const OptionSpec& option) {
  if (option.kind == ValueKind::Flag) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

// A lone "-" counts as a value. A word like "-1" counts as an option, so a negative number reaches
// the checks only when attached, as in "--net-id=-1".
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Holds the state of a single parse. The definition and the words are borrowed and must outlive
// it, and run() moves the results out, so it is good for one call.
class Parser {
 public:
  Parser(const CommandDefinition& definition, std::span<const std::string_view> args)
      : definition_(definition), args_(args), program_(program_name(args, definition.name)) {}

  std::variant<Matches, CommandLineExit> run() {
    // Word 0 is the program path, already used for the usage line.
    std::size_t i = 1;
    while (i < args_.size() && !exit_) {
      const std::string_view word = args_[i++];
      if (word == "--") {
        // No positional arguments exist, so any word after "--" is an error, while a trailing "--"
        // is accepted.
        if (i < args_.size()) reject(fmt::format("unexpected argument '{}' found", args_[i]));
        break;
      }
      if (word.starts_with("--")) {
        long_option(word, i);
      } else if (looks_like_option(word)) {
        short_cluster(word, i);
      } else {
        reject(fmt::format("unexpected argument '{}' found", word));
      }
    }
    if (exit_) return std::move(*exit_);
    return std::move(matches_);
  }

 private:
  void long_option(std::string_view word, std::size_t& i) {
    std::string_view name = word.substr(2);
    // Keeps "no value" apart from "empty value": "--log" leaves this unset, "--log=" sets it to an
    // empty text. Only the first '=' splits, so later ones stay in the value.
    std::optional<std::string_view> attached;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // These two names are handled before the definition is searched, and they end the parse, so
    // mistakes later on the line go unreported.
    if (name == "help" || name == "version") {
      if (attached) {
        reject(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, name));
        return;
      }
      finish(name == "help" ? render_help(definition_, program_, true) : render_version(definition_));
      return;
    }
    const OptionSpec* option = definition_.find_long(name);
    if (option == nullptr) {
      reject(fmt::format("unexpected argument '--{}' found", name));
      return;
    }
    if (option->kind == ValueKind::Flag && attached) {
      reject(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached, name));
      return;
    }
    take(*option, attached, i);
  }

  // Flags may be chained in one word, but the first option that takes a value claims the rest of
  // it: "-b/srv/k" gives "/srv/k", and one leading '=' is dropped, so "-l=x" gives "x". If nothing
  // is left, the next word may supply the value.
  void short_cluster(std::string_view word, std::size_t& i) {
    for (std::size_t pos = 1; pos < word.size() && !exit_; ++pos) {
      const char c = word[pos];
      if (c == 'h') {
        finish(render_help(definition_, program_, false));
        return;
      }
      if (c == 'V') {
        finish(render_version(definition_));
        return;
      }
      const OptionSpec* option = definition_.find_short(c);
      if (option == nullptr) {
        reject(fmt::format("unexpected argument '-{}' found", c));
        return;
      }
      if (option->kind == ValueKind::Flag) {
        take(*option, std::nullopt, i);
        continue;
      }
      std::optional<std::string_view> attached;
      if (pos + 1 < word.size()) {
        std::string_view rest = word.substr(pos + 1);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
      take(*option, attached, i);
      return;
    }
  }

  void take(const OptionSpec& option, std::optional<std::string_view> attached, std::size_t& i) {
    auto& values = matches_.values[std::string(option.id)];
    // Occurrences are counted apart from values because one use of a list option can add several
    // values.
    const bool repeated = occurrences_[std::string(option.id)]++ > 0;
    if (repeated && option.kind != ValueKind::TextList) {
      reject(fmt::format("the argument '{}' cannot be used multiple times", display_name(option)));
      return;
    }
    if (option.kind == ValueKind::Flag) {
      values.emplace_back();
      return;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i < args_.size() && !looks_like_option(args_[i])) {
      value = args_[i++];
    } else {
      reject(fmt::format("a value is required for '{}' but none was supplied", display_name(option)));
      return;
    }
    // A list also swallows the following words until one looks like an option, and repeated uses
    // append to the same values.
    if (option.kind == ValueKind::TextList) {
      append_split(values, value);
      while (i < args_.size() && !looks_like_option(args_[i])) append_split(values, args_[i++]);
      return;
    }
    // The check only validates: the original text is stored, so "+255" keeps its plus sign.
    if (auto reason = check_value(option, value)) {
      reject(*reason);
      return;
    }
    values.emplace_back(value);
  }

  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and "x," gives "x" and "". An empty word
  // gives one empty string.
  static void append_split(std::vector<std::string>& values, std::string_view word) {
    std::size_t start = 0;
    while (true) {
      const auto comma = word.find(',', start);
      values.emplace_back(word.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  static std::optional<std::string> check_value(const OptionSpec& option, std::string_view value) {
    const auto invalid = [&](std::string_view reason) {
      return fmt::format("invalid value '{}' for '{}': {}", value, display_name(option), reason);
    };
    switch (option.kind) {
      case ValueKind::Unsigned: {
        auto parsed = parse_unsigned(value);
        if (auto* reason = std::get_if<std::string>(&parsed)) return invalid(*reason);
        return std::nullopt;
      }
      case ValueKind::NetId:
      case ValueKind::Port: {
        // Parsing as signed lets "-1" be reported as out of range and not as an invalid digit.
        const std::int64_t max = option.kind == ValueKind::NetId ? 255 : 65535;
        auto parsed = parse_signed(value);
        if (auto* reason = std::get_if<std::string>(&parsed)) return invalid(*reason);
        const auto number = std::get<std::int64_t>(parsed);
        if (number < 0 || number > max) return invalid(fmt::format("{} is not in 0..={}", number, max));
        return std::nullopt;
      }
      case ValueKind::Published:
        if (value.size() > 255) return invalid(fmt::format("{} bytes, a published value holds at most 255", value.size()));
        return std::nullopt;
      case ValueKind::Theme: {
        const auto& allowed = option.possible_values;
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return std::nullopt;
        return fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, display_name(option),
                           fmt::join(allowed, ", "));
      }
      default:
        return std::nullopt;
    }
  }

  void reject(const std::string& reason) {
    // The first outcome stands; later ones are ignored here and in finish().
    if (exit_) return;
    exit_ = CommandLineExit{
        2, "",
        fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", reason, program_)};
  }

  void finish(std::string out) {
    if (exit_) return;
    exit_ = CommandLineExit{0, std::move(out), ""};
  }

  const CommandDefinition& definition_;
  std::span<const std::string_view> args_;
  std::string program_;
  Matches matches_;
  std::map<std::string, int, std::less<>> occurrences_;
  std::optional<CommandLineExit> exit_;
};

}  // namespace

std::variant<Matches, CommandLineExit> parse_matches(const CommandDefinition& definition,
                                                     std::span<const std::string_view> args) {
  return Parser(definition, args).run();
}

}  // namespace korvalen_cli::args
