// For manager_model.py: one StreamManager on the simulated runtime (manager_fixture.hpp), driven
// by lines on standard input, one answer block per line on standard output:
//   local                      -> "dest <hex of our destination>"
//   packet <hex>               -> "ok" | "err <error text>", then "sent <hex>" per packet handed out, "end"
//   connect <hex destination>  -> "syn <hex>", "end"
//   events                     -> "event <index>" per event so far (0 opened ... 4 shut down), "end"
#include <iostream>
#include <sstream>
#include <string>

#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;

namespace {
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
}  // namespace

int main() {
  ManagerFixture f;
  std::vector<SimTcpStream> clients;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, arg;
    in >> op >> arg;
    if (op == "local") {
      std::cout << "dest " << to_hex(f.local.serialized_bytes()) << "\n";
    } else if (op == "packet") {
      auto result = f.deliver(from_hex(arg), 1000, 2000);
      f.sim.run_for(std::chrono::milliseconds(300));
      std::cout << (result.ok() ? std::string("ok") : "err " + result.error().debug()) << "\n";
      for (auto& s : f.take_sent()) std::cout << "sent " << to_hex(s.bytes) << "\n";
      std::cout << "end\n";
    } else if (op == "connect") {
      auto parsed = korvalen_core::primitives::Destination::parse(from_hex(arg));
      if (!parsed) return 2;
      auto remote = parsed->value.id();
      auto [client, socket] = f.client();
      clients.push_back(std::move(client));
      std::optional<Manager_::CreatedStream> created;
      f.on_host([&] { created = f.manager->create_stream(remote, f.paths->handle(remote), std::move(socket), {}); });
      std::cout << "syn " << to_hex(created->packet) << "\nend\n";
    } else if (op == "events") {
      for (const auto& e : f.events) std::cout << "event " << e.value.index() << "\n";
      std::cout << "end\n";
    }
    std::cout.flush();
  }
  return 0;
}
