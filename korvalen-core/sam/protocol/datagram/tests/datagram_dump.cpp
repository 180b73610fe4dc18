// The datagram path for the Python model of the repliable datagram (datagram_model.py). Reads
// one request per line on stdin and answers each with one line on stdout:
//
//   make <hex payload>                      hex of the repliable body a Datagram session makes
//   open <protocol> <src> <dst> <hex body>  what a session with PORT=7777 hands its client:
//                                           "ok <port> <hex>" or "refused <error>"
//   parse <hex datagram>                    a client header: "ok <hex id> <hex destination>
//                                           <hex payload>" or "none"
// An empty hex field is written as "-".

#include <fmt/format.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/sam/parser/datagram.hpp"
#include "korvalen-core/sam/protocol/datagram/datagram_manager.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::sam::protocol::datagram;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main() {
  const auto signing = crypto::SigningPrivateKey::random();
  const auto own = primitives::Destination::from_verifying_key(signing.public_key());
  auto [tx, rx] = korvalen_base::task::channel<ClientDatagramItem>(4);
  DatagramManager maker(own, tx, {}, signing, sam::parser::SessionKind::Datagram);
  DatagramManager opener(own, tx, {{"PORT", "7777"}}, signing, sam::parser::SessionKind::Datagram);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "make") {
      std::string payload;
      in >> payload;
      std::cout << hex(maker.make_datagram(unhex(payload))) << "\n";
    } else if (command == "open") {
      int protocol = 0, src = 0, dst = 0;
      std::string body;
      in >> protocol >> src >> dst >> body;
      const auto kind = protocol == 17 ? korvalen_core::protocol::Protocol::Datagram
                                       : korvalen_core::protocol::Protocol::Anonymous;
      const auto result = opener.on_datagram(kind, static_cast<std::uint16_t>(src), static_cast<std::uint16_t>(dst),
                                             unhex(body));
      if (!result.ok()) {
        std::cout << "refused " << result.error().to_string() << "\n";
      } else if (auto item = rx.try_recv()) {
        std::cout << "ok " << item.value().first << " " << hex(item.value().second) << "\n";
      } else {
        std::cout << "lost\n";
      }
    } else if (command == "parse") {
      std::string datagram;
      in >> datagram;
      const Bytes bytes = unhex(datagram);
      const auto parsed = sam::parser::parse_datagram(bytes);
      if (!parsed) {
        std::cout << "none\n";
      } else {
        const Bytes id(parsed->session_id.begin(), parsed->session_id.end());
        std::cout << "ok " << hex(id) << " " << hex(parsed->destination.serialized_bytes()) << " "
                  << hex(parsed->payload) << "\n";
      }
    } else {
      std::cout << "unknown\n";
    }
    std::cout.flush();
  }
}
