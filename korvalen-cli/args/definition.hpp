#pragma once
// A command-line definition (options with value kinds, groups, help texts), the matches of an
// accepted command line, and what to print when the command line ends the process instead.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvalen_cli::args {

enum class ValueKind {
  Flag,      // no value
  Text,      // taken unchanged
  Published, // taken unchanged, at most 255 bytes (it goes into the router info)
  Unsigned,  // unsigned 64-bit, optional leading '+'
  NetId,     // signed integer within 0..=255
  Port,      // signed integer within 0..=65535
  Theme,     // "light" or "dark"
  TextList,  // every following word up to the next option, split at commas; repeatable
};

struct OptionSpec {
  std::string_view id;         // identifier in the matches, also the record field name
  std::string_view long_name;  // without the leading "--"
  char short_name;             // 0 when the option has no short form
  std::string_view value_name; // empty for flags
  ValueKind kind;
  std::string_view group;
  std::string_view help;
  std::vector<std::string_view> long_help;  // paragraphs shown by --help; empty: `help`
  std::vector<std::string_view> possible_values;
};

struct GroupSpec {
  std::string_view name;
  std::vector<std::string_view> members;
};

struct CommandDefinition {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<GroupSpec> groups;
  std::vector<OptionSpec> options;

  const OptionSpec* find_long(std::string_view long_name) const;
  const OptionSpec* find_short(char short_name) const;
  const OptionSpec* find_id(std::string_view id) const;
};

// The values of an accepted command line, by option identifier. A flag that was given holds one
// empty value; an absent option has no entry.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;

  bool contains(std::string_view id) const { return values.find(id) != values.end(); }
  const std::vector<std::string>* get(std::string_view id) const;
};

// Help, version or a rejected command line: what to print and the exit status.
struct CommandLineExit {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `args[0]` is the program path; its file-name part is the program name in the usage line.
std::variant<Matches, CommandLineExit> parse_matches(const CommandDefinition& definition,
                                                     std::span<const std::string_view> args);

std::string render_help(const CommandDefinition& definition, std::string_view program, bool long_form);
std::string render_version(const CommandDefinition& definition);

// Value rules, shared by the parser and the record filler. Errors are the parser's reason texts.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text);
std::variant<std::int64_t, std::string> parse_signed(std::string_view text);

}  // namespace korvalen_cli::args
