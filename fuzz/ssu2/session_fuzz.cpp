// The data-phase session's receive and send paths on the simulated runtime. The input is a run
// of records: a kind byte, a 16-bit length, the bytes. Kinds:
//   0: a raw datagram, as the socket would deliver it (header, decryption and replay checks);
//   1: a payload the harness seals under the session's keys, with the next packet number;
//   2: the same with a packet number from the record's first four bytes;
//   3: a message queued for the peer (parsing, fragmentation);
//   4: virtual time passes (the record's first byte in seconds: timers, sweeps, idle end).
// Whatever the session sends must open under the peer's keys and stay within 1,472 bytes, and
// its partial messages stay within their limits.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/tests/data_peer.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::transport::ssu2;
using korvalen_runtime::sim::SimRuntime;
using Session = Ssu2Session<SimRuntime>;

struct Driver {
  using Output = korvalen_base::task::Unit;
  std::shared_ptr<std::optional<Session>> session;
  std::shared_ptr<bool> ended;
  std::optional<Ssu2SessionContext> context;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> pkt_tx;
  subsystem::SubsystemHandle subsystems;

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    if (!*session) session->emplace(std::move(*context), std::move(*pkt_tx), subsystems);
    if ((*session)->poll(cx).is_pending()) return korvalen_base::task::Pending;
    *ended = true;
    return Output{};
  }
};

void check_sent(korvalen_base::task::Receiver<Ssu2Packet>& out, const testing::DataPeer& peer) {
  while (auto packet = out.try_recv()) {
    if (packet->pkt.size() > kMaxDatagramLen || !peer.open(packet->pkt)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvalen_runtime::sim::Simulation sim(1);
  sim.set_wall_clock_start(std::chrono::seconds(1'700'000'000));
  testing::DataPeer peer;
  auto [out_tx, out_rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
  auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
  // The tunnel manager's and the network database's channels.
  auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
  auto [db_tx, db_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
  subsystem::SubsystemHandle handle;
  handle.add_subsystem(std::move(ev_tx));
  handle.add_subsystem(std::move(db_tx));
  auto session = std::make_shared<std::optional<Session>>();
  auto ended = std::make_shared<bool>(false);
  sim.spawn(Driver{session, ended, peer.context(*korvalen_base::net::SocketAddr::parse("10.0.0.2:5000"),
                                                std::move(in_rx)),
                   std::move(out_tx), handle});
  sim.run_for(std::chrono::milliseconds(1));

  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (at + 3 <= input.size() && !*ended) {
    const std::uint8_t kind = input[at] % 5;
    const std::size_t len = std::min<std::size_t>((std::size_t{input[at + 1]} << 8) | input[at + 2], input.size() - at - 3);
    const auto body = input.subspan(at + 3, len);
    at += 3 + len;
    switch (kind) {
      case 0:
        (void)in_tx.try_send(Ssu2Packet{{body.begin(), body.end()}, {}});
        break;
      case 1:
        (void)in_tx.try_send(Ssu2Packet{peer.seal(body), {}});
        break;
      case 2:
        if (body.size() >= 4) {
          (void)in_tx.try_send(Ssu2Packet{peer.seal(body.subspan(4), get_u32_be(body.data())), {}});
        }
        break;
      case 3:
        if (*session) (void)(*session)->sender().try_send({body.begin(), body.end()});
        break;
      case 4:
        sim.run_for(std::chrono::seconds(body.empty() ? 1 : body[0]));
        break;
    }
    sim.run_for(std::chrono::microseconds(100));
    while (ev_rx.try_recv() || db_rx.try_recv()) {
    }
    check_sent(out_rx, peer);
    if (*session) {
      const auto& fragments = (*session)->fragments();
      if (fragments.len() > FragmentLimits{}.max_partial_messages ||
          fragments.total_bytes() > FragmentLimits{}.max_total_bytes) {
        std::abort();
      }
    }
  }
  return 0;
}
