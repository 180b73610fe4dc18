/*
 * Scans the address book file block by block for one name and stops at the first match. Complete
 * lines are examined in place inside the read buffer, and an unfinished tail moves to the front
 * before the next read. Each line is checked for valid text before its name is compared, so a bad
 * line ends the search even when it would not match.
 */
#include "korvalen-cli/address_book/lookup.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "korvalen-cli/address_book/text.hpp"
#include "korvalen-cli/config/utf8.hpp"

namespace korvalen_cli::address_book {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  // Tests the top bit of eight bytes at once; memcpy avoids an unaligned read, and the second loop
  // takes the remaining zero to seven bytes.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) & 0x80) return false;
  }
  return true;
}

enum class LineOutcome { Next, Found, Stop };

LineOutcome examine(std::string_view line, std::string_view name, std::optional<std::string>& found) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_ascii(line) && !config::is_valid_utf8(line)) return LineOutcome::Stop;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return LineOutcome::Next;
  if (trim(line.substr(0, eq)) != name) return LineOutcome::Next;
  // Copied, because `line` points into the read buffer.
  found = std::string(trim(line.substr(eq + 1)));
  return LineOutcome::Found;
}

}  // namespace

std::optional<std::string> lookup_in_file(const std::string& path, std::string_view name) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::nullopt;
  // Blocks read in turn; a line that runs past a block's end is carried into the next read.
  std::vector<char> buffer(kBlock);
  std::size_t carried = 0;
  std::optional<std::string> found;
  while (true) {
    // A line that fills the buffer needs more room: with no space left, fread would be asked for 0
    // bytes and its 0 would look like the end of the file.
    if (carried == buffer.size()) buffer.resize(buffer.size() * 2);
    auto n = std::fread(buffer.data() + carried, 1, buffer.size() - carried, file.get());
    if (n == 0) {
      if (std::ferror(file.get())) return std::nullopt;
      // The last line may lack a line feed. The outcome can be ignored, since `found` is set only
      // on a match.
      if (carried > 0) examine(std::string_view(buffer.data(), carried), name, found);
      return found;
    }
    const char* p = buffer.data();
    const char* end = p + carried + n;
    while (true) {
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      switch (examine(std::string_view(p, static_cast<std::size_t>(nl - p)), name, found)) {
        case LineOutcome::Next: break;
        case LineOutcome::Found: return found;
        case LineOutcome::Stop: return std::nullopt;
      }
      p = nl + 1;
    }
    carried = static_cast<std::size_t>(end - p);
    // Source and target can overlap, hence memmove.
    std::memmove(buffer.data(), p, carried);
  }
}

}  // namespace korvalen_cli::address_book
