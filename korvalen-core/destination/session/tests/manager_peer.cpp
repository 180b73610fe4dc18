// A destination with a whole RatchetSessionManager on the simulated runtime, driven line by line
// over stdin and stdout by manager_check.py. Every value is hex; bodies carry the garlic length.
//
//   manager_peer [NEXT_KEY_START]   prints "hello <our hash> <our static key> <lease set> <now s>"
//
// then answers one line per command:
//   decrypt <body>             "cloves <n>" and n lines "clove <type> <id> <expiration s> <delivery>
//                              <hash or -> <body>", or "error <SessionError>"
//   encrypt <hash> <payload>   "body <garlic body>" or "error <SessionError>"
//   remote <hash> <key>        adds a remote destination's static key: "ok"
//   lease_set <gateway>        signs a new lease set with that gateway byte, hands it to the
//                              manager: "lease_set <bytes>"
//   run <ms>                   lets virtual time pass, then "event send <hash> <body>" or
//                              "event terminated <hash>" for every event yielded, then "end"
//   state <hash>               "state <active 0|1> <pending 0|1>"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "korvalen-core/crypto/tests/hex_bytes.hpp"
#include "korvalen-core/destination/session/tests/manager_fixture.hpp"

using namespace korvalen_core;
using namespace korvalen_core::destination::session;
using korvalen_core::crypto::testing::from_hex;
using korvalen_core::crypto::testing::to_hex;
using korvalen_runtime::sim::Simulation;

namespace {

constexpr std::uint64_t kWallStart = 1'800'000'000;

DestinationId destination_of(const std::string& hex) {
  const auto bytes = from_hex(hex);
  if (bytes.size() != 32) {
    std::fprintf(stderr, "manager_peer: a destination hash is 32 bytes\n");
    std::exit(2);
  }
  return DestinationId::from(bytes);
}

void print_cloves(const std::vector<OwnedGarlicClove>& cloves) {
  std::cout << "cloves " << cloves.size() << "\n";
  for (const auto& clove : cloves) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clove.expiration).count();
    const auto& delivery = clove.delivery_instructions;
    std::cout << "clove " << int(i2np::message_type_to_u8(clove.message_type)) << " " << clove.message_id.value() << " "
              << seconds << " " << int(delivery.kind) << " "
              << (delivery.kind == i2np::garlic::DeliveryKind::Local ? std::string("-") : to_hex(delivery.hash)) << " "
              << (clove.message_body.empty() ? std::string("-") : to_hex(clove.message_body)) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto next_key_start = argc > 1 ? static_cast<std::uint16_t>(std::stoul(argv[1])) : kDefaultNextKeyStart;
  Simulation sim(7);
  sim.set_wall_clock_start(std::chrono::seconds(kWallStart));
  testing::Peer ours(sim, next_key_start);
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(korvalen_runtime::sim::SimRuntime::time_since_epoch()).count();
  };
  std::cout << "hello " << to_hex(ours.id().to_bytes()) << " " << to_hex(ours.identity.encryption.public_key().bytes())
            << " " << to_hex(ours.identity.lease_set()) << " " << now() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "decrypt") {
      std::string body;
      in >> body;
      auto cloves = ours.manager->decrypt(from_hex(body));
      if (cloves) {
        print_cloves(*cloves);
      } else {
        std::cout << "error " << debug(cloves.error()) << "\n";
      }
    } else if (command == "encrypt") {
      std::string remote, payload;
      in >> remote >> payload;
      auto body = ours.manager->encrypt(destination_of(remote), payload == "-" ? std::vector<std::uint8_t>{}
                                                                               : from_hex(payload));
      if (body) {
        std::cout << "body " << to_hex(*body) << "\n";
      } else {
        std::cout << "error " << debug(body.error()) << "\n";
      }
    } else if (command == "remote") {
      std::string remote, key;
      in >> remote >> key;
      const auto key_bytes = from_hex(key);
      if (key_bytes.size() != 32) return 2;
      ours.manager->add_remote_destination(destination_of(remote),
                                           crypto::StaticPublicKey(std::span<const std::uint8_t, 32>(key_bytes.data(), 32)));
      std::cout << "ok\n";
    } else if (command == "lease_set") {
      int gateway = 0;
      in >> gateway;
      auto lease_set = ours.identity.lease_set(static_cast<std::uint8_t>(gateway));
      std::cout << "lease_set " << to_hex(lease_set) << "\n";
      ours.manager->set_local_lease_set(std::move(lease_set));
    } else if (command == "run") {
      long ms = 0;
      in >> ms;
      sim.run_for(std::chrono::milliseconds(ms));
      for (auto& event : ours.outbox) {
        if (const auto* sent = std::get_if<SendMessage>(&event)) {
          std::cout << "event send " << to_hex(sent->destination_id.to_bytes()) << " " << to_hex(sent->message) << "\n";
        } else {
          std::cout << "event terminated " << to_hex(std::get<SessionTerminated>(event).destination_id.to_bytes())
                    << "\n";
        }
      }
      ours.outbox.clear();
      std::cout << "end\n";
    } else if (command == "state") {
      std::string remote;
      in >> remote;
      const auto id = destination_of(remote);
      std::cout << "state " << (ours.manager->active_session(id) ? 1 : 0) << " "
                << (ours.manager->pending_session(id) ? 1 : 0) << "\n";
    } else {
      std::fprintf(stderr, "manager_peer: unknown command %s\n", command.c_str());
      return 2;
    }
    std::cout.flush();
  }
  return 0;
}
