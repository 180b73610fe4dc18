/*
 * Turns a command definition into the help and version texts, returned as strings for the caller
 * to print. Each option first becomes a row of usage text, help paragraphs and possible values,
 * with the built-in help and version rows added last. Short help sets the rows out as two aligned
 * columns, while long help puts the paragraphs under each usage. Both forms share the same rows,
 * so they agree on the options and their order.
 */
#include <algorithm>

#include <fmt/format.h>

#include "korvalen-cli/args/definition.hpp"

namespace korvalen_cli::args {
namespace {

constexpr std::string_view kLongIndent = "          ";

std::string spec_text(const OptionSpec& option) {
  // Four spaces replace a missing short name, the width of "-b, ", so that long names line up.
  std::string text = option.short_name != 0 ? fmt::format("-{}, ", option.short_name) : std::string("    ");
  text += fmt::format("--{}", option.long_name);
  if (option.kind != ValueKind::Flag) text += fmt::format(" <{}>", option.value_name);
  if (option.kind == ValueKind::TextList) text += "...";
  return text;
}

struct Row {
  std::string usage;
  std::vector<std::string_view> short_help;
  std::vector<std::string_view> long_help;
  std::string possible;
};

std::vector<Row> rows(const CommandDefinition& definition) {
  std::vector<Row> out;
  for (const auto& option : definition.options) {
    Row row{spec_text(option), {option.help}, option.long_help, ""};
    // Without long help the short line serves in both forms.
    if (row.long_help.empty()) row.long_help = {option.help};
    if (!option.possible_values.empty()) {
      row.possible = fmt::format("[possible values: {}]", fmt::join(option.possible_values, ", "));
    }
    out.push_back(std::move(row));
  }
  out.push_back(Row{"-h, --help", {"Print help (see more with '--help')"}, {"Print help (see a summary with '-h')"}, ""});
  out.push_back(Row{"-V, --version", {"Print version"}, {"Print version"}, ""});
  return out;
}

}  // namespace

std::string render_help(const CommandDefinition& definition, std::string_view program, bool long_form) {
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", definition.about, program);
  const auto all = rows(definition);
  if (!long_form) {
    std::size_t width = 0;
    // The widest usage sets the column for all rows, so this pass must finish before any row is
    // written.
    for (const auto& row : all) width = std::max(width, row.usage.size());
    for (const auto& row : all) {
      std::string help(row.short_help.front());
      if (!row.possible.empty()) help += " " + row.possible;
      out += fmt::format("  {:<{}}  {}\n", row.usage, width, help);
    }
    return out;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& row = all[i];
    out += fmt::format("  {}\n", row.usage);
    for (std::size_t p = 0; p < row.long_help.size(); ++p) {
      if (p > 0) out += "\n";
      out += fmt::format("{}{}\n", kLongIndent, row.long_help[p]);
    }
    if (!row.possible.empty()) out += fmt::format("\n{}{}\n", kLongIndent, row.possible);
    // A blank line goes between options, not after the last.
    if (i + 1 < all.size()) out += "\n";
  }
  return out;
}

std::string render_version(const CommandDefinition& definition) {
  return fmt::format("{} {}\n", definition.name, definition.version);
}

}  // namespace korvalen_cli::args
