// The listener as its session uses it: ACCEPT and FORWARD sockets registered through the stream
// manager, answered, and handed to inbound streams.
#include <gtest/gtest.h>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/sam/protocol/streaming/tests/manager_fixture.hpp"

namespace korvalen_core::sam::protocol::streaming::testing {
namespace {

using korvalen_base::log::CaptureLogs;
using Registered = korvalen_core::Result<bool, error::StreamingError>;

constexpr std::uint16_t kServicePort = 9000;
const std::string kOk = "STREAM STATUS RESULT=OK\n";
const std::string kError = "STREAM STATUS RESULT=I2P_ERROR\n";

// A local service on the session's host at 127.0.0.1:9000 that keeps every connection.
struct Service {
  std::optional<SimTcpListener> listener;
  std::vector<SimTcpStream> connections;
  korvalen_base::task::Poll<korvalen_base::task::Unit> poll(Context& cx) {
    for (;;) {
      auto accepted = listener->poll_accept(cx);
      if (accepted.is_pending()) return korvalen_base::task::Pending;
      auto got = accepted.take();
      if (!got) return korvalen_base::task::Unit{};
      connections.push_back(std::move(got->first));
    }
  }
};

std::shared_ptr<Service> start_service(ManagerFixture& f) {
  auto service = std::make_shared<Service>();
  service->listener = std::move(*f.session_host.block_on(SimTcpListener::bind(SocketAddr(IpAddr::loopback_v4(), kServicePort))));
  f.session_host.spawn(korvalen_base::task::poll_fn([service](Context& cx) { return service->poll(cx); }));
  return service;
}

struct Client {
  SimTcpStream stream;
  Registered registered;
};

Client register_socket(ManagerFixture& f, ListenerKind kind, bool silent) {
  auto [client, socket] = f.client();
  std::optional<Registered> registered;
  f.on_host([&] {
    registered = f.manager->register_listener(kind, silent, std::move(socket), f.paths->request_sender());
    if (registered->ok() && **registered) f.manager->on_listener_ready();
  });
  f.sim.run_for(10ms);
  return Client{std::move(client), std::move(*registered)};
}

bool mismatch(const Registered& r) { return !r.ok() && r.error().is<error::StreamingError::ListenerMismatch>(); }

// The pairs the listener takes, and those it refuses with I2P_ERROR and a closed socket.
TEST(StreamListener, TakesAcceptsAndOneForwardAndRefusesEveryOtherPair) {
  const auto forward = ListenerKind::persistent(kServicePort);
  const auto accept = ListenerKind::ephemeral();
  {  // FORWARD, SILENT or not, is answered; a second FORWARD and an ACCEPT after it are refused.
    ManagerFixture f;
    auto first = register_socket(f, forward, true);
    ASSERT_TRUE(first.registered.ok());
    EXPECT_FALSE(*first.registered);
    EXPECT_EQ(ManagerFixture::read(first.stream), kOk);
    for (bool silent : {false, true}) {
      for (const auto& kind : {forward, accept}) {
        auto refused = register_socket(f, kind, silent);
        EXPECT_TRUE(mismatch(refused.registered));
        bool closed = false;
        EXPECT_EQ(ManagerFixture::read(refused.stream, &closed), kError);
        EXPECT_TRUE(closed);
      }
    }
    // The FORWARD socket stays open.
    bool closed = false;
    EXPECT_EQ(ManagerFixture::read(first.stream, &closed), "");
    EXPECT_FALSE(closed);
  }
  {  // A second FORWARD before the first reply finished is refused too.
    ManagerFixture f;
    auto [c1, s1] = f.client();
    auto [c2, s2] = f.client();
    std::optional<Registered> r1, r2;
    f.on_host([&] {
      r1 = f.manager->register_listener(forward, false, std::move(s1), f.paths->request_sender());
      r2 = f.manager->register_listener(forward, false, std::move(s2), f.paths->request_sender());
    });
    f.sim.run_for(10ms);
    EXPECT_TRUE(r1->ok());
    EXPECT_TRUE(mismatch(*r2));
    EXPECT_EQ(ManagerFixture::read(c1), kOk);
    EXPECT_EQ(ManagerFixture::read(c2), kError);
  }
  {  // ACCEPTs queue, SILENT at once and others after their reply; a FORWARD meanwhile is refused;
     // once a stream has taken the last one, a FORWARD is taken.
    ManagerFixture f;
    auto quiet_accept = register_socket(f, accept, true);
    EXPECT_TRUE(*quiet_accept.registered);
    auto loud_accept = register_socket(f, accept, false);
    EXPECT_FALSE(*loud_accept.registered);
    EXPECT_EQ(ManagerFixture::read(loud_accept.stream), kOk);
    EXPECT_TRUE(mismatch(register_socket(f, forward, false).registered));
    EXPECT_TRUE(f.deliver(f.remote_syn(1, Bytes{'a'})).ok());
    EXPECT_TRUE(f.deliver(f.remote_syn(2, Bytes{'b'})).ok());
    f.sim.run_for(50ms);
    // First in, first out; the SILENT one reads no preamble.
    EXPECT_EQ(ManagerFixture::read(quiet_accept.stream), "a");
    EXPECT_EQ(ManagerFixture::read(loud_accept.stream), crypto::base64_encode(f.remote.serialized_bytes()) + "\nb");
    auto taken = register_socket(f, forward, false);
    EXPECT_TRUE(taken.registered.ok());
    EXPECT_EQ(ManagerFixture::read(taken.stream), kOk);
  }
}

// Every stream a FORWARD serves gets a new connection to 127.0.0.1 at its port, which reads the
// remote's destination (unless SILENT) and then the stream's data. With nothing listening there
// the stream ends quietly: nothing reaches the remote, and the next stream tries again.
TEST(StreamListener, ForwardOpensOneConnectionPerStream) {
  for (const bool silent : {false, true}) {
    ManagerFixture f;
    auto service = start_service(f);
    auto control = register_socket(f, ListenerKind::persistent(kServicePort), silent);
    EXPECT_EQ(ManagerFixture::read(control.stream), kOk);
    for (std::uint32_t id : {10u, 11u, 12u}) EXPECT_TRUE(f.deliver(f.remote_syn(id, Bytes{'d', static_cast<std::uint8_t>('0' + id - 10)})).ok());
    f.sim.run_for(100ms);
    ASSERT_EQ(service->connections.size(), 3u);
    const std::string preamble = silent ? "" : crypto::base64_encode(f.remote.serialized_bytes()) + "\n";
    std::set<std::string> seen;
    for (auto& c : service->connections) seen.insert(ManagerFixture::read(c));
    EXPECT_EQ(seen, (std::set<std::string>{preamble + "d0", preamble + "d1", preamble + "d2"}));
    // Each stream answered its SYN.
    std::size_t answers = 0;
    for (auto& s : f.take_sent()) answers += s.packet().flags.synchronize() ? 1 : 0;
    EXPECT_EQ(answers, 3u);
  }
  ManagerFixture f;
  auto control = register_socket(f, ListenerKind::persistent(kServicePort + 1), false);
  CaptureLogs logs;
  EXPECT_TRUE(f.deliver(f.remote_syn(20)).ok());
  f.sim.run_for(11s);
  EXPECT_EQ(logs.count("failed to open tcp stream to forwarded listener"), 1u);
  EXPECT_TRUE(f.take_sent().empty());
  EXPECT_EQ(f.manager->num_active(), 0u);
  EXPECT_EQ(f.manager->num_indexed(), 0u);
  EXPECT_TRUE(f.listener_is_forwarding());
  EXPECT_TRUE(f.deliver(f.remote_syn(21)).ok());
  f.sim.run_for(11s);
  EXPECT_EQ(logs.count("failed to open tcp stream to forwarded listener"), 2u);
}

// A status reply that cannot be written (the client went away) leaves the listener as if the
// socket had never come: a later FORWARD or ACCEPT is taken.
TEST(StreamListener, FailedStatusReplyLeavesNothingRegistered) {
  for (const auto& first_kind : {ListenerKind::persistent(kServicePort), ListenerKind::ephemeral()}) {
    ManagerFixture f;
    auto [gone, socket] = f.client();
    gone.reset();
    f.sim.run_for(10ms);
    f.on_host([&] { (void)f.manager->register_listener(first_kind, false, std::move(socket), f.paths->request_sender()); });
    f.sim.run_for(10ms);
    EXPECT_EQ(f.manager->listener().state_text(), "ListenerState::Uninitialized") << first_kind.debug();
    auto next = register_socket(f, ListenerKind::persistent(kServicePort), false);
    EXPECT_TRUE(next.registered.ok()) << first_kind.debug();
    EXPECT_EQ(ManagerFixture::read(next.stream), kOk);
    EXPECT_FALSE(f.ended);
  }
}

// An ACCEPT whose reply finishes after a stream emptied the queue and a FORWARD took the
// listener cannot pass for the FORWARD's socket: it is refused, and the listener goes on.
TEST(StreamListener, LateAcceptReplyAfterAForwardIsRefused) {
  ManagerFixture f;
  auto service = start_service(f);
  auto [quiet, quiet_socket] = f.client();
  auto [late, late_socket] = f.client();
  auto [forward, forward_socket] = f.client();
  f.on_host([&] {
    (void)f.manager->register_listener(ListenerKind::ephemeral(), true, std::move(quiet_socket), f.paths->request_sender());
    (void)f.manager->register_listener(ListenerKind::ephemeral(), false, std::move(late_socket), f.paths->request_sender());
    // A stream takes the only ready socket; the FORWARD then finds the listener empty.
    ASSERT_TRUE(f.manager->on_packet(f.remote_syn(30), 0, 0).ok());
    ASSERT_TRUE(f.manager->register_listener(ListenerKind::persistent(kServicePort), false, std::move(forward_socket),
                                             f.paths->request_sender()).ok());
  });
  f.sim.run_for(50ms);
  bool closed = false;
  EXPECT_EQ(ManagerFixture::read(late, &closed), kOk + kError);
  EXPECT_TRUE(closed);
  EXPECT_EQ(ManagerFixture::read(forward), kOk);
  EXPECT_FALSE(f.ended);
  EXPECT_TRUE(f.listener_is_forwarding());
  EXPECT_TRUE(f.deliver(f.remote_syn(31)).ok());
  f.sim.run_for(50ms);
  EXPECT_EQ(service->connections.size(), 1u);
}

// What SYNs from many remotes can make the manager hold: 64 pending streams and 512 inbound
// streams (each a local connection under FORWARD); beyond, a valid SYN gets no state and no
// answer, and is counted.
TEST(StreamListener, PendingAndInboundStreamsAreCapped) {
  {
    ManagerFixture f;
    for (std::uint32_t id = 1; id <= 70; ++id) EXPECT_TRUE(f.deliver(f.remote_syn(id)).ok());
    EXPECT_EQ(f.manager->num_pending(), manager::kMaxPendingStreams);
    EXPECT_EQ(f.take_sent().size(), manager::kMaxPendingStreams);
    EXPECT_EQ(f.manager->counters().refused_syns, 6u);
  }
  ManagerFixture f;
  auto service = start_service(f);
  auto control = register_socket(f, ListenerKind::persistent(kServicePort), true);
  for (std::uint32_t id = 1; id <= 520; ++id) {
    std::optional<Manager_::PacketResult> result;
    f.on_host([&] { result = f.manager->on_packet(f.remote_syn(id), 0, 0); });
    EXPECT_TRUE(result->ok());
  }
  f.sim.run_for(1s);
  EXPECT_EQ(f.manager->num_inbound(), manager::kMaxInboundStreams);
  EXPECT_EQ(service->connections.size(), manager::kMaxInboundStreams);
  EXPECT_EQ(f.manager->counters().refused_syns, 8u);
  EXPECT_EQ(f.manager->num_pending(), 0u);
}

}  // namespace
}  // namespace korvalen_core::sam::protocol::streaming::testing
