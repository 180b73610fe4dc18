// Accepting under load and connection tasks that fail, on the simulated runtime: silent peers
// holding connections open do not delay a valid handshake, and a connection task that fails is
// reported to the subsystems like any other end.

#include <gtest/gtest.h>

#include <stdexcept>

#include "korvalen-core/transport/ntcp2/session/supervised.hpp"
#include "korvalen-core/transport/ntcp2/tests/exchange.hpp"
#include "korvalen-base/log/capture.hpp"
#include "korvalen-core/transport/testing/sim_ntcp2.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"

namespace korvalen_core::transport::ntcp2::testing {
namespace {

using R = korvalen_runtime::sim::SimRuntime;
using korvalen_base::net::IpAddr;
using korvalen_base::task::poll_fn;
using namespace std::chrono_literals;

korvalen_base::net::SocketAddr address_of(const EndpointHandle& e) {
  return *e.router.info.address(primitives::TransportKind::Ntcp2)->socket_address;
}

// Opens `count` connections that never send a byte and keeps them until told to check them:
// the answer is how many are still open.
struct SilentPeers {
  std::vector<R::TcpStream> streams;
};

Async<bool> open_silent(SilentPeers* peers, korvalen_base::net::SocketAddr to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto s = co_await R::TcpStream::connect(to);
    if (!s) co_return false;
    peers->streams.push_back(std::move(*s));
  }
  co_return true;
}

Async<std::size_t> still_open(SilentPeers* peers) {
  std::size_t open = 0;
  for (auto& s : peers->streams) {
    std::array<std::uint8_t, 1> one{};
    open += co_await poll_fn([&](Context& cx) {
      return korvalen_base::task::Poll<std::size_t>(s.poll_read(cx, one).is_pending() ? 1u : 0u);
    });
  }
  co_return open;
}

TEST(Ntcp2AcceptTest, SilentConnectionsDoNotDelayAValidHandshake) {
  korvalen_runtime::sim::Simulation sim{21};
  auto& host_a = sim.add_host(IpAddr::v4(10, 0, 0, 1));
  auto& host_b = sim.add_host(IpAddr::v4(10, 0, 0, 2));
  auto& silent = sim.add_host(IpAddr::v4(10, 0, 0, 3));
  SilentPeers peers;
  auto a = host_a.block_on(start_endpoint<R>({.host = host_a.ip()}));
  // All 50 come from one address, in the valid router's network: the limits per source and
  // per network are raised for them.
  Ntcp2Limits limits;
  limits.max_handshakes_per_source = 64;
  limits.max_handshakes_per_net24 = 64;
  limits.max_handshakes_per_net16 = 64;
  auto b = host_b.block_on(start_endpoint<R>({.host = host_b.ip(), .limits = limits}));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(silent.block_on(open_silent(&peers, address_of(*b), 50), 10s), std::optional<bool>(true));
  sim.run_for(10ms);

  const auto started = sim.elapsed();
  auto outcome = host_a.block_on(exchange<R>(*a, *b, 5), 60s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->failure, "");
  // Three message flights and the first frames over 1 ms links: a few ms of virtual time.
  EXPECT_LT(sim.elapsed() - started, 100ms);
  EXPECT_EQ(silent.block_on(still_open(&peers), 1s), std::optional<std::size_t>(50));
  (void)a->stop.send(Unit{});
  (void)b->stop.send(Unit{});
}

// Fails at its first poll, as a session task that throws would.
struct Throws {
  using Output = SessionEnd;
  korvalen_base::task::Poll<Output> poll(Context&) { throw std::runtime_error("broken"); }
};

struct ThrowsHandshake {
  using Output = HandshakeOutput<R>;
  korvalen_base::task::Poll<Output> poll(Context&) { throw std::runtime_error("broken"); }
};

TEST(Ntcp2AcceptTest, FailedConnectionTaskIsReportedToEverySubsystem) {
  enum class Task { Session, Dial };
  for (auto task : {Task::Session, Task::Dial}) {
    SCOPED_TRACE(task == Task::Session ? "session" : "dial");
    korvalen_base::log::CaptureLogs logs;
    korvalen_runtime::sim::Simulation sim{3};
    auto& host = sim.add_host(IpAddr::v4(10, 0, 0, 1));
    subsystem::SubsystemHandle subsystems;
    auto [tunnel_tx, tunnel_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4);
    auto [netdb_tx, netdb_rx] = korvalen_base::task::channel<subsystem::InnerSubsystemEvent>(4);
    subsystems.add_subsystem(std::move(tunnel_tx));
    subsystems.add_subsystem(std::move(netdb_tx));
    const auto id = make_router().info.identity.id();

    if (task == Task::Session) {
      auto end = host.block_on(report_close_on_failure(Throws{}, id, subsystems), 1s);
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->first, id);
      EXPECT_EQ(end->second, error::TerminationReason::Kind::Unspecified);
    } else {
      auto end = host.block_on(report_dial_failure_on_failure<R>(ThrowsHandshake{}, id, subsystems), 1s);
      ASSERT_TRUE(end.has_value());
      auto* failure = std::get_if<HandshakeFailure>(&*end);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->router_id, std::optional(id));
    }
    EXPECT_TRUE(logs.contains("connection task failed"));
    for (auto* rx : {&tunnel_rx, &netdb_rx}) {
      auto event = rx->try_recv();
      ASSERT_TRUE(event.ok());
      if (task == Task::Session) {
        auto* closed = std::get_if<subsystem::InnerSubsystemEvent::ConnectionClosed>(&event->value);
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->router_id, id);
      } else {
        auto* failed = std::get_if<subsystem::InnerSubsystemEvent::ConnectionFailure>(&event->value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->router_id, id);
      }
    }
  }
}

}  // namespace
}  // namespace korvalen_core::transport::ntcp2::testing
