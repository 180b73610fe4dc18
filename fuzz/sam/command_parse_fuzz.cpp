// Any text as a SAM command line: the parser never reads outside it, and what it yields keeps
// the command's invariants (the keys a command needs are there, SESSION CREATE's options hold
// no ID, STYLE or DESTINATION, a session has both keys); a refused line's summary holds only
// known words and option keys.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "korvalen-core/sam/parser/command.hpp"
#include "korvalen-core/sam/parser/options.hpp"

namespace {

using namespace korvalen_core::sam::parser;

void counting_fill(std::span<std::uint8_t> out) {
  static std::uint8_t next = 1;
  for (auto& b : out) b = next++;
}

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const auto options = parse_options(line);
  check(line.ends_with(options.rest));
  for (const auto& [key, value] : options.pairs) check(is_key(key) && !value.empty());

  const auto command = SamCommand::parse(line, ParseEnv{.fill = &counting_fill});
  if (command) {
    (void)command->to_string();
    (void)command->debug();
    if (const auto* c = command->get<SamCommand::CreateSession>()) {
      check(!c->options.contains("ID") && !c->options.contains("STYLE") && !c->options.contains("DESTINATION"));
      check(c->destination.private_key && c->destination.signing_key);
      check(c->session_kind == SessionKind::Stream || c->options.contains("HOST"));
    }
    if (const auto* c = command->get<SamCommand::Connect>()) {
      check(c->options.contains("ID") && c->options.contains("DESTINATION"));
    }
    if (const auto* c = command->get<SamCommand::Forward>()) check(c->options.contains("PORT"));
    check(!command->get<SamCommand::Dummy>());
  }

  const auto summary = summarize(line);
  for (const std::string_view word : {"HELLO", "SESSION", "STREAM", "NAMING", "DEST"}) {
    if (summary.words.starts_with(word)) return 0;
  }
  check(summary.words.empty() && summary.keys.empty());
  return 0;
}
