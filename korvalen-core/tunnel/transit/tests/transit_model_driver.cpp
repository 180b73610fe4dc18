// Driver for transit_model.py: one transit manager on the simulated runtime (static key 0x21...,
// router hash 0x01...), fed the messages the model writes, one command per line:
//   now                      -> "now <seconds since the epoch>"
//   deliver <short-form hex> -> every message sent on, "out <router hex> <short-form hex>" each,
//                               then "end"; every dial is reported as reached.
#include <iostream>
#include <sstream>
#include <string>

#include "korvalen-core/tunnel/testing/sim_transit.hpp"
#include "korvalen-core/tunnel/transit/testing/transit_harness.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::tunnel;
using namespace korvalen_core::tunnel::transit::testing;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  TransitHarness h;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "now") {
      std::cout << "now " << h.now_seconds() << std::endl;
    } else if (command == "deliver") {
      std::string body;
      words >> body;
      auto message = i2np::Message::parse_short(unhex(body));
      if (message) h.deliver(std::move(*message));
      for (auto& item : h.sent()) {
        if (auto* plain = std::get_if<TunnelManagerMessage::RouterDelivery>(&item.value)) {
          std::cout << "out " << hex(plain->router_id.to_bytes()) << " " << hex(plain->message) << "\n";
        } else if (auto* fed = std::get_if<TunnelManagerMessage::RouterDeliveryWithFeedback>(&item.value)) {
          std::cout << "out " << hex(fed->router_id.to_bytes()) << " " << hex(fed->message) << "\n";
          (void)fed->feedback.send(korvalen_base::task::Unit{});
        }
      }
      h.sim.run_for(std::chrono::milliseconds(1));
      std::cout << "end" << std::endl;
    }
  }
  return 0;
}
