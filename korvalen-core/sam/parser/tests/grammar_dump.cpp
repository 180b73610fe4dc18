// Reads hex-encoded lines from standard input and prints, one JSON object per line, what the
// parser makes of each: the option pairs and unconsumed rest (hex), and the command's variant
// with its plain fields. grammar_check.py compares this with a model of the grammar.
#include <cstdio>
#include <iostream>
#include <string>

#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/options.hpp"

namespace {

using namespace korvalen_core::sam::parser;

// Two digits per byte, high half first. The loop variable is unsigned because a negative char
// would index outside `digits`: the byte 0xc2 must give "c2".
std::string hex(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // The bound `i + 1` drops a single digit left at the end.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::string version(const std::optional<SamVersion>& v) { return v ? "\"" + std::string(v->to_string()) + "\"" : "null"; }

// "null" stands for a refused line and "other" for a command with no branch here, such as
// CreateSession or Connect. Client text is written in hex, so it needs no JSON escaping.
std::string command_json(const std::optional<SamCommand>& command) {
  if (!command) return "null";
  if (const auto* c = command->get<SamCommand::Hello>()) {
    return "{\"kind\":\"hello\",\"min\":" + version(c->min) + ",\"max\":" + version(c->max) + "}";
  }
  if (const auto* c = command->get<SamCommand::Accept>()) return "{\"kind\":\"accept\",\"id\":\"" + hex(c->session_id) + "\"}";
  if (const auto* c = command->get<SamCommand::Forward>()) {
    return "{\"kind\":\"forward\",\"id\":\"" + hex(c->session_id) + "\",\"port\":" + std::to_string(c->port) + "}";
  }
  if (const auto* c = command->get<SamCommand::NamingLookup>()) return "{\"kind\":\"lookup\",\"name\":\"" + hex(c->name) + "\"}";
  if (command->get<SamCommand::GenerateDestination>()) return "{\"kind\":\"generate\"}";
  if (const auto* c = command->get<SamCommand::UnsupportedSignatureType>()) {
    return "{\"kind\":\"unsupported\",\"type\":\"" + hex(c->signature_type) + "\"}";
  }
  return "{\"kind\":\"other\"}";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Must live through the whole round, as the option slices point into it.
    const std::string text = unhex(line);
    // Reads the whole line, command words included. "HELLO VERSION MIN=3.1" therefore has no pairs
    // and comes back entirely as `rest`, because "HELLO" is not followed by "=".
    const auto options = parse_options(text);
    std::string pairs;
    for (const auto& [key, value] : options.pairs) {
      if (!pairs.empty()) pairs += ",";
      pairs += "[\"" + hex(key) + "\",\"" + hex(value) + "\"]";
    }
    // An empty input line is answered as well, so output and input lines correspond one to one.
    std::cout << "{\"pairs\":[" << pairs << "],\"rest\":\"" << hex(options.rest)
              << "\",\"command\":" << command_json(SamCommand::parse(text)) << "}\n";
  }
  return 0;
}
