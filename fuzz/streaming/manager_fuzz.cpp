// StreamManager::on_packet fed by a hostile remote, with a listener, on the simulated runtime: no
// crash, and what the manager holds stays within its caps.
//
// The input is a list of records: one byte of kind, one byte of length n, n bytes. Kinds: raw
// packet bytes; a validly signed SYN of the remote naming us, with the stream id from the first
// two bytes and the rest as payload; a data packet to the stream (first byte) the manager last
// answered, with the sequence number from the second; time passing; an ACCEPT (silent or not)
// or a FORWARD socket registered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

using namespace korvalen_core::sam::protocol::streaming;
using namespace korvalen_core::sam::protocol::streaming::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManagerFixture f;
  std::vector<SimTcpStream> clients;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> answered;  // (ours, theirs)
  std::size_t at = 0;
  while (at + 2 <= size && !f.ended) {
    const std::uint8_t kind = data[at] % 6;
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    const Bytes body(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    const std::uint32_t number = len >= 2 ? (std::uint32_t{body[0]} << 8 | body[1]) : len;
    switch (kind) {
      case 0:
        (void)f.deliver(body, 1, 2);
        break;
      case 1:
        (void)f.deliver(f.remote_syn(number + 1, Bytes(body.begin() + std::min<std::size_t>(2, len), body.end())), 3, 4);
        break;
      case 2:
        if (!answered.empty()) {
          const auto& [ours, theirs] = answered[len > 0 ? body[0] % answered.size() : 0];
          (void)f.deliver(ManagerFixture::remote_data(ours, theirs, len > 1 ? body[1] : 1, body));
        }
        break;
      case 3:
        f.sim.run_for(std::chrono::milliseconds(number * 50));
        break;
      default: {
        auto connection = f.client();
        clients.push_back(std::move(connection.first));
        auto socket = std::move(connection.second);
        const auto listener = (len > 0 && body[0] % 3 == 0) ? ListenerKind::persistent(9000) : ListenerKind::ephemeral();
        const bool silent = len > 1 && body[1] % 2 == 0;
        f.on_host([&] {
          auto registered = f.manager->register_listener(listener, silent, std::move(socket), f.paths->request_sender());
          if (registered.ok() && *registered) f.manager->on_listener_ready();
        });
        break;
      }
    }
    f.sim.run_for(std::chrono::milliseconds(1));
    for (auto& sent : f.take_sent()) {
      auto packet = Packet::parse(sent.bytes, 1'800'000'000);
      if (!packet) std::abort();  // the manager never sends a packet it cannot read itself
      if (packet->flags.synchronize()) answered.emplace_back(packet->recv_stream_id, packet->send_stream_id);
    }
    if (answered.size() > 64) answered.erase(answered.begin(), answered.begin() + 32);
    f.events.clear();
    if (f.manager->num_pending() > manager::kMaxPendingStreams) std::abort();
    if (f.manager->num_inbound() > manager::kMaxInboundStreams) std::abort();
    for (const auto& [ours, theirs] : answered) {
      if (const auto* p = f.manager->pending(theirs); p && p->payloads.size() > kMaxPendingPayloads) std::abort();
    }
  }
  return 0;
}
