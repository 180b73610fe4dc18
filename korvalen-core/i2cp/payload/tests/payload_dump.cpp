// For payload_check.py: one request per line on standard input, one answer per line out.
//   build <src_port> <dst_port> <protocol> <hex data>  ->  <hex payload> | none
//   read <max_len> <hex payload>                       ->  <src_port> <dst_port> <protocol> <hex data> | none
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "korvalen-core/i2cp/payload/payload.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"

namespace {

using namespace korvalen_core::i2cp::payload;
using R = korvalen_runtime::sim::SimRuntime;

// Takes two digits at a time and stops when fewer than two are left, so "-" gives no bytes.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const auto b : bytes) {
    // High half first: 0x1f takes digits[1] and then digits[15], giving "1f".
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  // An empty field would vanish in the space-separated answer, so empty data is printed as "-".
  return text.empty() ? "-" : text;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "build") {
      unsigned src = 0, dst = 0, proto = 0;
      std::string hex;
      in >> src >> dst >> proto >> hex;
      if (hex == "-") hex.clear();
      const auto data = from_hex(hex);
      auto protocol = korvalen_core::protocol::from_u8(static_cast<std::uint8_t>(proto));
      std::optional<std::vector<std::uint8_t>> built;
      // An unknown protocol number leaves `built` empty, so it is answered with "none" just like a
      // failed compression.
      if (protocol) {
        built = I2cpPayloadBuilder{data, static_cast<std::uint16_t>(src), static_cast<std::uint16_t>(dst), *protocol}
                    .build<R>();
      }
      std::cout << (built ? to_hex(*built) : "none") << "\n";
    } else if (op == "read") {
      std::size_t max_len = 0;
      std::string hex;
      in >> max_len >> hex;
      // The decoded bytes are a temporary that lives until the end of this statement; the result
      // owns its inflated data and does not depend on them.
      auto payload = I2cpPayload::decompress<R>(from_hex(hex), max_len);
      if (!payload) {
        std::cout << "none\n";
      } else {
        // The protocol byte is widened to `unsigned` because a stream prints a std::uint8_t as a
        // character, not as a number.
        std::cout << payload->src_port << " " << payload->dst_port << " "
                  << unsigned(korvalen_core::protocol::to_u8(payload->protocol)) << " " << to_hex(payload->payload)
                  << "\n";
      }
    }
    // Flushed after each request, so a driver that waits for one answer before it sends the next
    // line does not stall on buffered output.
    std::cout.flush();
  }
  return 0;
}
