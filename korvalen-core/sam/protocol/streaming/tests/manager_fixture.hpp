#pragma once
// One StreamManager on a simulated host, polled by a task there as its session would poll it,
// with the test playing the remote destination: it reads the packets the manager hands out and
// builds the remote's packets with its own keys. SAM clients are simulated TCP connections from
// another host; routing-path handles come from a real RoutingPathManager (three outbound
// tunnels, three leases of the remote) that the same task serves.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-base/task/future.hpp"
#include "korvalen-core/destination/routing_path/manager.hpp"
#include "korvalen-core/sam/protocol/streaming/manager/stream_manager.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/stream_fixture.hpp"
#include "korvalen-core/sam/testing/sim_streaming.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {

using Manager_ = StreamManager<SimRuntime>;
using Event = StreamManagerEvent;
using SamSock = socket::SamSocket<SimRuntime>;

struct ManagerFixture {
  static constexpr std::uint16_t kSamPort = 7656;

  Simulation sim;
  korvalen_runtime::sim::Host& client_host;
  korvalen_runtime::sim::Host& session_host;
  crypto::SigningPrivateKey local_key = signing_key(1);
  crypto::SigningPrivateKey remote_key = signing_key(2);
  primitives::Destination local = destination_of(local_key);
  primitives::Destination remote = destination_of(remote_key);
  std::unique_ptr<Manager> paths;
  std::unique_ptr<Manager_> manager;
  std::optional<SimTcpListener> sam_listener;
  std::deque<Event> events;
  bool ended = false;
  std::optional<Waker> driver;

  explicit ManagerFixture(std::uint64_t seed = 36)
      : sim(seed),
        client_host(sim.add_host(IpAddr::v4(10, 0, 0, 1))),
        session_host(sim.add_host(IpAddr::v4(10, 0, 0, 2))) {
    sim.set_wall_clock_start(kWallStart);
    sim.set_default_link({.latency = 1ms});
    paths = std::make_unique<Manager>(
        local.id(), std::vector<primitives::TunnelId>{primitives::TunnelId(100), primitives::TunnelId(101),
                                                      primitives::TunnelId(102)});
    paths->on_lease_set_query_result(remote.id(), leases({7, 8, 9}, 3600s));
    on_host([&] { manager = std::make_unique<Manager_>(local, local_key); });
    sam_listener = std::move(*session_host.block_on(SimTcpListener::bind(SocketAddr(IpAddr::v4(10, 0, 0, 2), kSamPort))));
    session_host.spawn(korvalen_base::task::poll_fn([this](Context& cx) { return drive(cx); }));
    sim.run_for(1ms);
  }

  ~ManagerFixture() {
    // The manager's tasks go before the simulation.
    on_host([&] { manager.reset(); });
  }

  korvalen_base::task::Poll<korvalen_base::task::Unit> drive(Context& cx) {
    driver = cx.waker();
    if (!manager) return korvalen_base::task::Unit{};
    for (;;) {
      auto request = paths->poll_next(cx);
      if (request.is_pending()) break;
    }
    for (;;) {
      auto next = manager->poll_next(cx);
      if (next.is_pending()) return korvalen_base::task::Pending;
      auto event = next.take();
      if (!event) {
        ended = true;
        return korvalen_base::task::Unit{};
      }
      events.push_back(std::move(*event));
    }
  }

  // Runs `f` on the session's host, as the session's own poll would, and wakes the driver.
  template <class F>
  void on_host(F f) {
    session_host.block_on(korvalen_base::task::poll_fn([&](Context&) -> korvalen_base::task::Poll<korvalen_base::task::Unit> {
      f();
      return korvalen_base::task::Unit{};
    }));
    if (driver) driver->wake();
  }

  // A SAM client connection: the client's end and the session's socket.
  std::pair<SimTcpStream, SamSock> client() {
    auto dialled = client_host.block_on(SimTcpStream::connect(SocketAddr(IpAddr::v4(10, 0, 0, 2), kSamPort)));
    auto accepted = session_host.block_on(
        korvalen_base::task::poll_fn([&](Context& cx) { return sam_listener->poll_accept(cx); }));
    return {std::move(**dialled), SamSock(std::move((*accepted)->first))};
  }

  bool listener_is_forwarding() const { return manager->listener().is_forwarding(); }

  // ---- what the manager hands out ----

  struct Sent {
    destination::MessageTarget route;
    Bytes bytes;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    Packet packet() const { return *Packet::parse(bytes, 1'800'000'000); }
  };
  // Takes the SendPacket events, leaving the others.
  std::vector<Sent> take_sent() {
    std::vector<Sent> out;
    std::deque<Event> rest;
    for (auto& e : events) {
      if (auto* s = std::get_if<Event::SendPacket>(&e.value)) {
        out.push_back(Sent{std::move(s->route), std::move(s->packet), s->src_port, s->dst_port});
      } else {
        rest.push_back(std::move(e));
      }
    }
    events = std::move(rest);
    return out;
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e.value) ? 1 : 0;
    return n;
  }
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.value.index());
    return out;
  }

  // ---- the remote ----

  // A SYN of `key`'s destination opening stream `id` to `to` (replay protection for `to`).
  static PacketBuilder syn_builder(const primitives::Destination& from, std::uint32_t id, const primitives::DestinationId& to) {
    PacketBuilder b;
    b.with_send_stream_id(0).with_recv_stream_id(id).with_replay_protection(to).with_synchronize().with_from_included(from).with_signature();
    return b;
  }
  Bytes remote_syn(std::uint32_t id, Bytes payload = {}) const {
    auto b = syn_builder(remote, id, local.id());
    b.with_payload(payload);
    return b.build_and_sign(remote_key);
  }
  // The remote's answer to our SYN `ours`.
  Bytes remote_answer(std::uint32_t ours, std::uint32_t theirs) const {
    return PacketBuilder()
        .with_send_stream_id(ours)
        .with_recv_stream_id(theirs)
        .with_synchronize()
        .with_from_included(remote)
        .with_signature()
        .build_and_sign(remote_key);
  }
  // A data packet of the remote's stream `theirs` to our `ours`.
  static Bytes remote_data(std::uint32_t ours, std::uint32_t theirs, std::uint32_t seq, const Bytes& payload) {
    return PacketBuilder().with_send_stream_id(ours).with_recv_stream_id(theirs).with_seq_nro(seq).with_payload(payload).build();
  }

  Manager_::PacketResult deliver(const Bytes& bytes, std::uint16_t src_port = 0, std::uint16_t dst_port = 0) {
    std::optional<Manager_::PacketResult> result;
    on_host([&] { result = manager->on_packet(bytes, src_port, dst_port); });
    sim.run_for(1ms);
    return *result;
  }

  // ---- clients ----

  static void write(SimTcpStream& s, std::string_view text) {
    auto n = s.poll_write(quiet(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!n.is_ready() || !n.take().ok()) std::abort();
  }
  // What the client can read now; `closed` set when the connection has ended.
  static std::string read(SimTcpStream& s, bool* closed = nullptr) {
    std::string out;
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = s.poll_read(quiet(), buf);
      if (n.is_pending()) break;
      auto got = n.take();
      if (!got.ok() || *got == 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
    return out;
  }
};

}  // namespace korvalen_core::sam::protocol::streaming::testing
