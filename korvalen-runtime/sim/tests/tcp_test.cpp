// In-memory TCP between simulated hosts: connect outcomes, data and end of stream, resets,
// binds, partitions and link pacing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-runtime/sim/tests/stream_helpers.hpp"

using namespace std::chrono_literals;
using namespace korvalen_runtime::sim::testing;
using korvalen_base::log::CaptureLogs;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::LinkConfig;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimTcpListener;
using korvalen_runtime::sim::SimTcpStream;
using korvalen_runtime::sim::Simulation;
using korvalen_base::task::Duration;

namespace {

const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);
const SocketAddr kServer(kB, 7000);

// Member order matters: sim is declared first because the initialisers of a and b add their hosts
// to it. The constructor's body runs after them, so the default link is set when both hosts
// already exist. The latency is one way; a round trip at the default takes 40 ms.
struct TwoHosts {
  explicit TwoHosts(std::uint64_t seed = 1, Duration latency = 20ms) : sim(seed) {
    sim.set_default_link(LinkConfig{.latency = latency});
  }
  Simulation sim;
  Host& a = sim.add_host(kA);
  Host& b = sim.add_host(kB);
};

// Flattens two layers: block_on gives an empty optional if the coroutine did not finish, and bind
// gives one if the address was refused. The caller owns the listener, so a result that is not
// stored frees its port at the end of the statement.
std::optional<SimTcpListener> bind_listener(Host& host, SocketAddr address) {
  auto listener = host.block_on(SimTcpListener::bind(address));
  return listener ? std::move(*listener) : std::nullopt;
}

}  // namespace

TEST(SimTcpConnect, FailuresTakeAsLongAsTheNetworkMakesThem) {
  struct Case {
    const char* name;
    std::function<void(TwoHosts&)> fault;
    SocketAddr target;
    Duration expected_time;
    const char* message;
  };
  // A refusal is an answer and takes one round trip, 2 x 20 ms. In the other cases nothing ever
  // answers, so the connect runs into its 10 s limit.
  const Case cases[] = {
      {"nothing listens", [](TwoHosts&) {}, kServer, 40ms, "failed to connect"},
      {"link dropped", [](TwoHosts& t) { t.sim.drop_link(kA, kB); }, kServer, 10s, "timeout while dialing address"},
      {"host stopped answering", [](TwoHosts& t) { t.b.stop_answering(); }, kServer, 10s,
       "timeout while dialing address"},
      {"no such host", [](TwoHosts&) {}, SocketAddr(IpAddr::v4(10, 0, 0, 9), 7000), 10s,
       "timeout while dialing address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, so that elapsed() below starts at zero and measures the connect
    // alone.
    TwoHosts t;
    c.fault(t);
    CaptureLogs logs;
    auto stream = t.a.block_on(SimTcpStream::connect(c.target));
    // The outer optional tells whether the coroutine finished, the inner one whether there is a
    // stream. A failed connect has the first but not the second.
    ASSERT_TRUE(stream.has_value()) << "the connect future completes";
    EXPECT_FALSE(stream->has_value());
    EXPECT_EQ(t.sim.elapsed(), c.expected_time);
    EXPECT_EQ(logs.count(c.message), 1u);
    auto event = logs.find(c.message);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->target, "korvalen::runtime");
    EXPECT_EQ(event->field("address"), c.target.to_string());
    if (std::string(c.message) == "failed to connect") {
      EXPECT_EQ(event->field("error"), "Connection refused (os error 111)");
    }
  }
}

TEST(SimTcpConnect, ALinkRestoredBeforeTheDeadlineStillConnects) {
  TwoHosts t;
  auto listener = bind_listener(t.b, kServer);
  ASSERT_TRUE(listener);
  t.sim.drop_link(kA, kB);
  // The simulation is passed as a parameter and not captured: the lambda object is gone after this
  // statement while the coroutine still waits, and only parameters are kept in the coroutine's
  // frame.
  t.sim.spawn([](Simulation& sim) -> korvalen_base::task::Async<void> {
    co_await SimRuntime::delay(3500ms);
    sim.restore_link(kA, kB);
  }(t.sim));
  auto stream = t.a.block_on(SimTcpStream::connect(kServer));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->has_value());
  // The SYN is sent again every second: the one at 4 s gets through, the answer 40 ms later.
  EXPECT_EQ(t.sim.elapsed(), 4040ms);
}

TEST(SimTcpStream, DataArrivesInOrderThenTheEndAndClosingOneSideKeepsTheOtherOpen) {
  TwoHosts t;
  auto listener = bind_listener(t.b, SocketAddr(IpAddr::unspecified_v4(), 7000));
  ASSERT_TRUE(listener);
  std::optional<SocketAddr> peer_seen;
  ReadOutcome server_read;
  // The task writes its results through references, so the listener and both result variables have
  // to outlive it; they are declared in the test body for that reason.
  t.b.spawn([](SimTcpListener& listener, std::optional<SocketAddr>& peer,
               ReadOutcome& read) -> Async<void> {
    auto accepted = co_await accept(listener);
    if (!accepted) co_return;
    auto& [stream, address] = *accepted;
    peer = address;
    read = co_await read_to_end(stream);
    // The peer shut only its sending side: it still reads what comes now.
    co_await write_all(stream, "bye");
  }(*listener, peer_seen, server_read));

  struct ClientSide {
    bool wrote = false;
    std::string write_after_close_error;
    ReadOutcome read;
  };
  auto client = t.a.block_on([]() -> Async<ClientSide> {
    ClientSide out;
    auto stream = co_await SimTcpStream::connect(kServer);
    // gtest's ASSERT macros contain a plain return, which a coroutine may not use. A failed
    // connect therefore returns the default ClientSide, whose wrote is false and fails the check
    // below.
    if (!stream) co_return out;
    out.wrote = co_await write_all(*stream, "hello ");
    out.wrote = out.wrote && co_await write_all(*stream, "world");
    // Closes the sending direction only. The server's read_to_end finishes with this, and the
    // client can still read the reply further down.
    auto closed = co_await poll_fn([&](Context& cx) { return stream->poll_close(cx); });
    EXPECT_TRUE(closed.ok());
    // This write fails at the client itself; the server never sees "late", as its data below
    // shows.
    auto late = co_await poll_fn([&](Context& cx) { return stream->poll_write(cx, bytes_of("late")); });
    if (!late.ok()) out.write_after_close_error = late.error().get<korvalen_core::Error::Custom>()->text;
    out.read = co_await read_to_end(*stream);
    co_return out;
  }());
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->wrote);
  EXPECT_EQ(client->write_after_close_error, "Broken pipe (os error 32)");
  // The server's result is complete by now: the client's read ended only after the server had
  // finished reading, written its reply and dropped its stream.
  EXPECT_EQ(server_read.data, "hello world");
  EXPECT_TRUE(server_read.clean_end);
  EXPECT_EQ(client->read.data, "bye");
  EXPECT_TRUE(client->read.clean_end) << "the server's stream was dropped after writing";
  ASSERT_TRUE(peer_seen);
  EXPECT_EQ(peer_seen->ip(), kA);
  // 49152 is where the dynamic port range begins; the client did not choose a port itself.
  EXPECT_GE(peer_seen->port(), 49152);
  // connect 40 ms, data and FIN 20 ms, reply and FIN 20 ms.
  EXPECT_EQ(t.sim.elapsed(), 80ms);
}

TEST(SimTcpStream, ResetsFailTheStreamWithTheOsText) {
  // The third way differs from the clean end in the test above by one thing: there the server had
  // read everything before it dropped its stream, here the greeting is still waiting, and the
  // client gets a reset instead of an end.
  enum class How { PeerResets, NetworkResets, PeerDropsUnreadData };
  for (How how : {How::PeerResets, How::NetworkResets, How::PeerDropsUnreadData}) {
    SCOPED_TRACE(static_cast<int>(how));
    TwoHosts t;
    auto listener = bind_listener(t.b, kServer);
    ASSERT_TRUE(listener);
    t.b.spawn([](SimTcpListener& listener, Simulation& sim, How how) -> Async<void> {
      auto accepted = co_await accept(listener);
      if (!accepted) co_return;
      auto stream = std::move(accepted->first);
      // The client is connected at 40 ms and its greeting arrives at 60 ms, well before this wait
      // is over.
      co_await SimRuntime::delay(100ms);  // the client's greeting is unread by now
      if (how == How::PeerResets) stream.reset();
      if (how == How::NetworkResets) {
        // The count is that of the connections reset; the single connection between the two hosts
        // makes it 1.
        EXPECT_EQ(sim.reset_connections(kA, kB), 1u);
        auto n = co_await poll_fn([&](Context& cx) { return stream.poll_write(cx, bytes_of("x")); });
        EXPECT_FALSE(n.ok()) << "a reset from the network fails both ends";
      }
      // PeerDropsUnreadData: the stream goes out of scope here.
    }(*listener, t.sim, how));
    auto outcome = t.a.block_on([]() -> Async<ReadOutcome> {
      auto stream = co_await SimTcpStream::connect(kServer);
      if (!stream) co_return ReadOutcome{};
      co_await write_all(*stream, "greeting");
      co_return co_await read_to_end(*stream);
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->error, "Connection reset by peer (os error 104)");
    EXPECT_FALSE(outcome->clean_end);
  }
}

TEST(SimBind, APortInUseIsRefusedAndFreedWithItsSocket) {
  TwoHosts t;
  CaptureLogs logs;
  auto first = bind_listener(t.b, kServer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->local_address(), kServer);
  EXPECT_FALSE(bind_listener(t.b, kServer));
  // The unspecified address covers all addresses of the host, so it collides with the listener
  // that is bound to one of them on the same port.
  EXPECT_FALSE(bind_listener(t.b, SocketAddr(IpAddr::unspecified_v4(), 7000)));
  // Counts the two refusals so far; the one for another host's address comes later.
  EXPECT_EQ(logs.count("failed to bind"), 2u);
  EXPECT_EQ(logs.find("failed to bind")->field("error"), "Address already in use (os error 98)");
  EXPECT_TRUE(bind_listener(t.b, SocketAddr(IpAddr::loopback_v4(), 7001)));
  EXPECT_FALSE(bind_listener(t.b, SocketAddr(kA, 7002))) << "another host's address";
  EXPECT_TRUE(bind_listener(t.a, SocketAddr(kA, 7000))) << "ports are per host";
  auto ephemeral = bind_listener(t.b, SocketAddr(kB, 0));
  ASSERT_TRUE(ephemeral);
  EXPECT_GE(ephemeral->local_address()->port(), 49152);
  // Destroying the listener is what releases the port, and the bind that was refused above now
  // succeeds.
  first.reset();
  EXPECT_TRUE(bind_listener(t.b, kServer));

  logs.clear();
  auto udp = t.b.block_on(SimRuntime::UdpSocket::bind(kServer));
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->has_value()) << "UDP ports are apart from TCP ports";
  // udp still holds the first socket, so this bind meets a port in use. The outer optional is set
  // because the coroutine finished; the inner one is empty.
  auto again = t.b.block_on(SimRuntime::UdpSocket::bind(kServer));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(logs.events().empty()) << "a failed UDP bind is silent";
}

TEST(SimTcpStream, APartitionStallsTheStreamAndHealingDeliversWhatWasSent) {
  TwoHosts t;
  auto listener = bind_listener(t.b, kServer);
  ASSERT_TRUE(listener);
  std::optional<std::int64_t> received_at;
  std::string received;
  t.b.spawn([](SimTcpListener& listener, std::string& received, std::optional<std::int64_t>& at) -> Async<void> {
    auto accepted = co_await accept(listener);
    if (!accepted) co_return;
    received = co_await read_exact(accepted->first, 5);
    at = SimRuntime::now().since_start().count();
  }(*listener, received, received_at));
  std::optional<SimTcpStream> client;
  t.a.spawn([](std::optional<SimTcpStream>& out) -> Async<void> {
    out = co_await SimTcpStream::connect(kServer);
  }(client));
  // Lets the connection come up before the partition, so that the test stalls data and not the
  // connect.
  t.sim.run_for(1s);
  ASSERT_TRUE(client);

  const IpAddr side_a[] = {kA};
  const IpAddr side_b[] = {kB};
  t.sim.partition(side_a, side_b);
  t.a.spawn([](SimTcpStream& stream) -> Async<void> { co_await write_all(stream, "still"); }(*client));
  t.sim.run_for(30s);
  EXPECT_FALSE(received_at) << "nothing crosses the partition";
  // Healing happens at 31 s of virtual time: 1 s to connect and 30 s of partition.
  t.sim.heal();
  t.sim.run_for(2s);
  ASSERT_TRUE(received_at);
  EXPECT_EQ(received, "still");
  // Allows one second after healing, 31 s + 1 s, for the stalled data to get through. Both sides
  // are in nanoseconds.
  EXPECT_LE(*received_at, (32s).count() * 1'000'000'000LL);
}

TEST(SimTcpStream, LinkBandwidthPacesTheTransfer) {
  TwoHosts t;
  // Replaces the default link between the two hosts. At 1,000,000 bytes per second, the payload of
  // the same size takes one second.
  t.sim.set_link(kA, kB, LinkConfig{.latency = 10ms, .bandwidth = 1'000'000});
  auto listener = bind_listener(t.b, kServer);
  ASSERT_TRUE(listener);
  constexpr std::size_t kSize = 1'000'000;
  std::size_t got = 0;
  t.b.spawn([](SimTcpListener& listener, std::size_t& got) -> Async<void> {
    auto accepted = co_await accept(listener);
    if (!accepted) co_return;
    got = (co_await read_to_end(accepted->first)).data.size();
  }(*listener, got));
  // The stream is dropped when this coroutine ends, and that end is what lets the server's
  // read_to_end return and store its size.
  auto sent = t.a.block_on([]() -> Async<bool> {
    auto stream = co_await SimTcpStream::connect(kServer);
    if (!stream) co_return false;
    co_return co_await write_all(*stream, std::vector<std::uint8_t>(kSize, 0x5a));
  }());
  EXPECT_EQ(sent, true);
  // block_on returns once the client's stream has taken the last byte, which may still be on its
  // way. Without this run, got could still be 0.
  t.sim.run_until_idle();
  EXPECT_EQ(got, kSize);
  // One second of transfer plus the connect and the one-way delay of the last bytes.
  EXPECT_GE(t.sim.elapsed(), 1s);
  // Connect 20 ms, transfer 1,000 ms and the last bytes 10 ms make about 1,030 ms; the rest is
  // slack.
  EXPECT_LE(t.sim.elapsed(), 1100ms);
}
