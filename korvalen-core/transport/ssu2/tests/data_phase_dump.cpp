// Runs data-phase sessions on the simulated runtime with the fixed keys of the test peer, for
// the independent model to check.
//   (no argument): three padding packets from the peer (numbers 1, 2, 4) reach a session, which
//     then sends messages of payload lengths around the one-packet limit; prints every datagram
//     it sends ("sent HEX"), then the closing session's Termination after an idle end
//     ("idle_termination HEX"), and the answer to a peer's Termination with code 3
//     ("answer_termination HEX").
//   receive: reads "name HEX" lines (datagrams the model sealed, fully protected) and prints
//     what the session hands on ("dispatched ID SHA256") and how it ended ("ended REASON").

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/transport/ssu2/session/active/session.hpp"
#include "korvalen-core/transport/ssu2/session/terminating/session.hpp"
#include "korvalen-core/transport/ssu2/tests/data_peer.hpp"
#include "korvalen-core/transport/testing/sim_ssu2_session.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace {

using namespace korvalen_core;
using namespace korvalen_core::transport::ssu2;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::Simulation;
using Session = Ssu2Session<SimRuntime>;
using Terminating = TerminatingSsu2Session<SimRuntime>;
using namespace std::chrono_literals;

const auto kPeerAddress = *korvalen_base::net::SocketAddr::parse("10.0.0.2:5000");

struct Harness {
  struct Driver {
    using Output = korvalen_base::task::Unit;
    std::shared_ptr<std::optional<Session>> session;
    std::shared_ptr<std::optional<error::TerminationReason>> ended;
    std::optional<Ssu2SessionContext> context;
    std::optional<korvalen_base::task::Sender<Ssu2Packet>> pkt_tx;
    subsystem::SubsystemHandle subsystems;
    std::shared_ptr<bool> stop;
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
      if (*stop) return Output{};
      if (!*session) session->emplace(std::move(*context), std::move(*pkt_tx), subsystems);
      auto polled = (*session)->poll(cx);
      if (polled.is_pending()) return korvalen_base::task::Pending;
      *ended = polled.take();
      return Output{};
    }
  };
  // Creates the closing session in a task, so its timer belongs to the simulation.
  struct Closer {
    using Output = korvalen_base::task::Unit;
    std::optional<TerminationContext> context;
    std::optional<Terminating> closing;
    korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
      if (!closing) closing.emplace(Terminating::create(std::move(*context)));
      if (closing->poll(cx).is_pending()) return korvalen_base::task::Pending;
      return Output{};
    }
  };

  Simulation sim{5};
  testing::DataPeer peer;
  std::shared_ptr<std::optional<Session>> session = std::make_shared<std::optional<Session>>();
  std::shared_ptr<std::optional<error::TerminationReason>> ended =
      std::make_shared<std::optional<error::TerminationReason>>();
  std::optional<korvalen_base::task::Receiver<Ssu2Packet>> out_rx;
  std::optional<korvalen_base::task::Sender<Ssu2Packet>> inbox;
  std::optional<subsystem::EventReceiver> events;
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);

  Harness() {
    sim.set_wall_clock_start(std::chrono::seconds(1'700'000'000));
    auto [out_tx, rx] = korvalen_base::task::channel<Ssu2Packet>(8192);
    auto [in_tx, in_rx] = korvalen_base::task::channel<Ssu2Packet>(256);
    auto [ev_tx, ev_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4096);
    out_rx.emplace(std::move(rx));
    inbox.emplace(std::move(in_tx));
    events.emplace(std::move(ev_rx));
    subsystem::SubsystemHandle handle;
    handle.add_subsystem(std::move(ev_tx));
    sim.spawn(Driver{session, ended, peer.context(kPeerAddress, std::move(in_rx)), std::move(out_tx), handle, stop});
    sim.run_for(1ms);
  }

  void deliver(std::vector<std::uint8_t> datagram) {
    (void)inbox->try_send(Ssu2Packet{std::move(datagram), kPeerAddress});
    sim.run_for(1ms);
  }

  void print_sent(const char* name) {
    while (auto item = out_rx->try_recv()) fmt::print("{} {}\n", name, testing::to_hex(item->pkt));
  }

  // Ends the session as `reason` and prints the closing session's first datagram.
  void close(error::TerminationReason reason, const char* name) {
    *stop = true;
    auto context = (**session).into_termination_context(reason);
    sim.spawn(Closer{std::move(context), std::nullopt});
    sim.run_for(1ms);
    print_sent(name);
  }
};

int send() {
  {
    Harness h;
    const std::vector<std::uint8_t> padding{0xfe, 0, 5, 0, 0, 0, 0, 0};
    for (std::uint32_t n : {1u, 2u, 4u}) h.deliver(h.peer.seal(padding, n));
    std::uint32_t id = 1;
    for (std::size_t len : {100u, 1189u, 1190u, 1195u, 1200u, 1201u, 2400u, 2401u, 3600u}) {
      const auto payload = testing::pattern_bytes(len, static_cast<std::uint8_t>(id));
      auto message = *i2np::MessageBuilder::short_form()
                          .with_message_type(i2np::MessageType::Data)
                          .with_message_id(id)
                          .with_expiration(std::chrono::seconds(1'700'003'600))
                          .with_payload(payload)
                          .build();
      (void)(**h.session).sender().try_send(std::move(message));
      ++id;
    }
    h.sim.run_for(1ms);
    h.print_sent("sent");
    h.close(error::TerminationReason::Kind::IdleTimeout, "idle_termination");
  }
  {
    Harness h;
    std::vector<std::uint8_t> payload;
    testing::append_termination(payload, 3, 0);
    h.deliver(h.peer.seal(payload));
    if (!h.ended->has_value()) return 1;
    h.close(**h.ended, "answer_termination");
  }
  return 0;
}

int receive() {
  Harness h;
  std::string name, hex;
  while (std::cin >> name >> hex) {
    auto datagram = testing::from_hex(hex);
    h.peer.unmask_destination(datagram);
    h.deliver(std::move(datagram));
  }
  while (auto event = h.events->try_recv()) {
    auto* batch = std::get_if<subsystem::InnerSubsystemEvent::I2np>(&event->value);
    if (batch == nullptr) continue;
    for (const auto& [router, message] : batch->messages) {
      fmt::print("dispatched {} {}\n", message.message_id, testing::to_hex(crypto::sha256(message.payload)));
    }
  }
  if (h.ended->has_value()) fmt::print("ended {}\n", (*h.ended)->debug());
  h.print_sent("sent");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "receive") return receive();
  return send();
}
