// Reads request heads, one per line in hex, and prints for each the rewritten request in hex,
// "host <name>" before it, or "error <variant>"; the rewriting model checks the output.
#include <iostream>
#include <string>
#include <vector>

#include "korvalen-cli/proxy/http/request.hpp"

int main() {
  using namespace korvalen_cli::proxy::http;
  std::string line;
  static const char* kHex = "0123456789abcdef";
  while (std::getline(std::cin, line)) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    auto result = parse_request(std::move(bytes));
    if (auto* error = std::get_if<HttpProxyError>(&result)) {
      std::cout << "error " << error->debug() << "\n";
      continue;
    }
    const auto& request = std::get<ProxyRequest>(result);
    std::string hex;
    for (auto b : request.bytes) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    std::cout << "host " << request.host << " " << hex << "\n";
  }
  return 0;
}
