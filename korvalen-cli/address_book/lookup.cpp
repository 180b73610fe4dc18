#include "korvalen-cli/address_book/lookup.hpp"

#include <cstdio>
#include <memory>

#include "korvalen-cli/address_book/text.hpp"
#include "korvalen-cli/config/utf8.hpp"

namespace korvalen_cli::address_book {

std::optional<std::string> lookup_in_file(const std::string& path, std::string_view name) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::nullopt;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::optional<std::string> found;
  while (true) {
    auto n = ::getline(&buffer, &capacity, file.get());
    if (n < 0) break;  // the end, or a read error
    std::string_view line(buffer, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (!config::is_valid_utf8(line)) break;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == name) {
      found = std::string(trim(line.substr(eq + 1)));
      break;
    }
  }
  std::free(buffer);
  return found;
}

}  // namespace korvalen_cli::address_book
