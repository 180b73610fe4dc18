// The client tunnel manager in virtual time: which entries run, the session, what each stream
// open asks for, restarts, the pause after an error and a tunnel whose task fails.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "korvalen-base/log/capture.hpp"
#include "korvalen-cli/tunnel/client/manager.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-runtime/sim/tests/stream_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using korvalen_base::log::CaptureLogs;
using korvalen_base::log::Level;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_base::result::err;
using korvalen_base::result::Result;
using korvalen_base::task::Async;
using korvalen_cli::config::CliError;
using korvalen_cli::config::ClientTunnelConfig;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimTcpListener;
using korvalen_runtime::sim::SimTcpStream;
using korvalen_runtime::sim::Simulation;
using namespace korvalen_runtime::sim::testing;
namespace client = korvalen_cli::tunnel::client;

constexpr std::uint16_t kServicePort = 9000;
constexpr std::uint16_t kFloodPort = 9001;
// 8388608 bytes, eight times what the paused reader test lets the relay take.
constexpr std::size_t kFloodSize = 8 * 1024 * 1024;

// The multiplier of the seed is odd, so different seeds start from different states modulo 2^32,
// and data that strayed into another tunnel would not match. Seed 0 starts at 7, steps to
// 3429651764 and gives 204 as its first byte.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The fields stand in the order of the arguments of prepare_connect, the port asked for before the
// port of origin. The defaulted comparison lets the tests compare whole vectors of them.
struct Connect {
  std::string destination;
  std::uint16_t to_port;
  std::uint16_t from_port;
  bool operator==(const Connect&) const = default;
};

// What the fake SAM client saw and how it answers.
struct SamScript {
  // Counts attempts, including refused ones.
  int sessions = 0;
  // Read when the session is created, so a test must set it before start().
  bool refuse_session = false;
  // Filled when prepare_connect is called, which is before the stream is opened and before a local
  // connection has come.
  std::vector<Connect> connects;
  std::size_t flood_accepted = 0;  // bytes the flood service's socket has taken
};
// The functions of FakeSam are static and reach the script of the running test through this
// pointer. It is set in SetUp and null between tests, so they may run only while a fixture is set
// up.
SamScript* script = nullptr;

// Streams to "echo.i2p" reach the echo service on the host; "unreachable.b32.i2p" is refused;
// "boom.i2p" fails its task.
struct FakeSam {
  struct Session {};

  static Async<Result<Session, CliError>> create_session(std::uint16_t) {
    ++script->sessions;
    if (script->refuse_session) co_return err(CliError::custom("DUPLICATED_ID"));
    co_return Session{};
  }

  // Not a coroutine itself: the request is recorded at the call, while the work of opening is left
  // to the returned Async. The destination goes to open() by value because that coroutine can
  // outlive the reference.
  static Async<Result<SimTcpStream, CliError>> prepare_connect(Session&, const std::string& destination,
                                                                std::uint16_t to_port, std::uint16_t from_port) {
    script->connects.push_back(Connect{destination, to_port, from_port});
    return open(destination);
  }

  static Async<Result<SimTcpStream, CliError>> open(std::string destination) {
    // Thrown and not returned as an error, so it takes the path of a failed task instead of the
    // pause and restart that an error gets.
    if (destination == "boom.i2p") throw std::runtime_error("boom");
    // Names other than the two services end here, for example "unreachable.b32.i2p".
    if (destination != "echo.i2p" && destination != "flood.i2p") co_return err(CliError::custom("CANT_REACH_PEER"));
    const std::uint16_t port = destination == "echo.i2p" ? kServicePort : kFloodPort;
    auto stream = co_await SimTcpStream::connect(SocketAddr(IpAddr::loopback_v4(), port));
    if (!stream) co_return err(CliError::custom("no service"));
    co_return std::move(*stream);
  }
};

using Manager = client::ClientTunnelManager<SimRuntime, FakeSam>;

// Echoes every connection until its end, then half-closes.
Async<void> echo_service(SimTcpListener listener) {
  for (;;) {
    auto accepted = co_await accept(listener);
    if (!accepted) co_return;
    // A task for each connection lets the twenty relays overlap. The stream is a parameter and not
    // a capture, because the lambda object is gone after this statement while a parameter lives in
    // the coroutine frame.
    SimRuntime::spawn([](SimTcpStream stream) -> Async<void> {
      // Nothing is sent back before the request has ended, so a reply proves that the tunnel
      // passed the local half-close on.
      auto request = co_await read_to_end(stream);
      co_await write_all(stream, request.data);
      (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll_close(cx); });
    }(std::move(accepted->first)));
  }
}

// Sends kFloodSize bytes to each connection as fast as it takes them, then closes.
Async<void> flood_service(SimTcpListener listener) {
  for (;;) {
    auto accepted = co_await accept(listener);
    if (!accepted) co_return;
    SimRuntime::spawn([](SimTcpStream stream) -> Async<void> {
      // The paused reader test builds the same bytes from the same size and seed to check what
      // arrived.
      const std::string bytes = pattern(kFloodSize, 99);
      std::size_t at = 0;
      while (at < bytes.size()) {
        // The socket may take less than it is offered, so the remaining part is worked out anew
        // from `at` in each round.
        auto rest = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at);
        auto n = co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll_write(cx, rest); });
        if (!n.ok() || *n == 0) co_return;
        at += *n;
        // The running total for this connection, overwritten and not summed over connections.
        script->flood_accepted = at;
      }
      (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream.poll_close(cx); });
    }(std::move(accepted->first)));
  }
}

// Leaves the listen address empty, which means loopback here, as exchange() connects there.
// Without a destination port the stream is opened with port 0.
ClientTunnelConfig entry(std::string name, std::uint16_t port, std::string destination,
                         std::optional<std::uint16_t> destination_port = {}) {
  return ClientTunnelConfig{std::move(name), std::nullopt, port, std::move(destination), destination_port};
}

class ClientManagerTest : public ::testing::Test {
 protected:
  // The script pointer and both services are in place before a test starts its manager, so a
  // stream open finds its service listening.
  void SetUp() override {
    script = &script_;
    auto listener = host_.block_on(SimTcpListener::bind(SocketAddr(IpAddr::loopback_v4(), kServicePort)));
    // Two layers are checked before the double dereference below: the outer one from block_on, the
    // inner one from the bind.
    ASSERT_TRUE(listener && *listener);
    host_.spawn(echo_service(std::move(**listener)));
    auto flood = host_.block_on(SimTcpListener::bind(SocketAddr(IpAddr::loopback_v4(), kFloodPort)));
    ASSERT_TRUE(flood && *flood);
    host_.spawn(flood_service(std::move(**flood)));
  }
  // script_ goes away with the fixture, so the pointer must not outlast it.
  void TearDown() override { script = nullptr; }

  // The second of virtual time lets the manager create its session and bind its ports before the
  // test goes on. FakeSam ignores the SAM port.
  void start(std::vector<ClientTunnelConfig> entries) {
    host_.spawn(Manager::run(Manager(std::move(entries), 7656)));
    sim_.run_for(1s);
  }

  // One local connection: what came back, or nothing when the port is closed.
  std::optional<ReadOutcome> exchange(std::uint16_t port, std::string text) {
    // The text is written and the writing side closed before reading, because the echo answers
    // only after the end of the request. An accepted connection that is dropped gives an outcome
    // with empty data, not nothing.
    auto outcome = host_.block_on([](std::uint16_t port, std::string text) -> Async<std::optional<ReadOutcome>> {
      auto stream = co_await SimTcpStream::connect(SocketAddr(IpAddr::loopback_v4(), port));
      if (!stream) co_return std::nullopt;
      co_await write_all(*stream, text);
      (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream->poll_close(cx); });
      co_return co_await read_to_end(*stream);
    }(port, std::move(text)), 5s);
    // Joins the two empty cases: not finished within five virtual seconds, and connection refused.
    return outcome ? *outcome : std::nullopt;
  }

  Simulation sim_{7};
  // Built from sim_, so it must stay declared after it.
  Host& host_ = sim_.add_host(IpAddr::v4(10, 0, 0, 1));
  SamScript script_;
};

TEST_F(ClientManagerTest, NoEntriesMeansNoSessionAndNoLine) {
  CaptureLogs logs;
  start({});
  EXPECT_EQ(script_.sessions, 0);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(ClientManagerTest, RefusedSessionLogsOneErrorAndBindsNothing) {
  CaptureLogs logs;
  script_.refuse_session = true;
  start({entry("a", 5001, "echo.i2p"), entry("b", 5002, "echo.i2p")});
  // Twice the fifteen second pause, so a retry of the session would show in the count.
  sim_.run_for(30s);
  EXPECT_EQ(logs.count("failed to start client tunnel manager"), 1u);
  EXPECT_EQ(logs.find("failed to start client tunnel manager")->level, Level::Error);
  EXPECT_FALSE(exchange(5001, "x"));
  EXPECT_FALSE(exchange(5002, "x"));
  EXPECT_TRUE(script_.connects.empty());
}

TEST_F(ClientManagerTest, OneSessionForAllEntriesWithWhiteSpaceOrControlsRefusedAndTheOthersServe) {
  CaptureLogs logs;
  // Of six entries two are left. The others hold a space, a newline, a tab and the delete
  // character 0x7f. SAM commands are lines, so a newline in a destination would start a second
  // command.
  start({entry("plain", 5001, "echo.i2p"), entry("with port", 5002, "echo.i2p"),
         entry("ported", 5003, "echo.i2p", 8080), entry("inject", 5004, "echo.i2p\nSESSION CREATE"),
         entry("tab\tname", 5005, "echo.i2p"), entry("del", 5006, "echo\x7f.i2p")});
  EXPECT_EQ(script_.sessions, 1);
  EXPECT_EQ(logs.find("starting client tunnel manager")->field("num_tunnels"), "2");
  EXPECT_EQ(logs.count("client tunnel refused: white space or a control character in its name or destination"), 4u);
  // Both requests are recorded although no local connection has come yet. A missing destination
  // port becomes 0.
  EXPECT_EQ(script_.connects, (std::vector<Connect>{{"echo.i2p", 0, 0}, {"echo.i2p", 8080, 0}}));
  for (std::uint16_t refused : {5002, 5004, 5005, 5006}) EXPECT_FALSE(exchange(refused, "x")) << refused;
  auto reply = exchange(5001, "hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "hello");
}

TEST_F(ClientManagerTest, AConnectionThatEndsNormallyRestartsTheTunnelAtOnceWithADebugLine) {
  CaptureLogs logs;
  start({entry("echo", 5001, "echo.i2p")});
  for (int round = 0; round < 3; ++round) {
    auto reply = exchange(5001, "round " + std::to_string(round));
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->data, "round " + std::to_string(round));
    // Far shorter than the pause after an error, yet enough for the port to be bound again, which
    // shows that a normal end restarts at once.
    sim_.run_for(10ms);
  }
  EXPECT_EQ(logs.count("tunnel returned, restart event loop"), 3u);
  for (const auto& event : logs.events()) {
    if (event.message == "tunnel returned, restart event loop") {
      EXPECT_EQ(event.level, Level::Debug);
    }
    EXPECT_NE(event.level, Level::Error) << event.message;
  }
  // One request at the start and one for each of the three restarts.
  EXPECT_EQ(script_.connects.size(), 4u);
}

TEST_F(ClientManagerTest, UnreachableDestinationClosesEachConnectionWithoutAByteAndPausesFifteenSeconds) {
  CaptureLogs logs;
  start({entry("nowhere", 5001, "unreachable.b32.i2p"), entry("echo", 5002, "echo.i2p")});
  auto first = exchange(5001, "x");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "");
  EXPECT_EQ(logs.count("client tunnel exited with error"), 1u);
  // The pause began when the first connection failed. After 13 seconds it still runs; the 3
  // seconds further down bring the total to 16, past the 15 of the pause.
  sim_.run_for(13s);
  EXPECT_FALSE(exchange(5001, "x")) << "the port stays closed during the pause";
  // The other tunnel serves meanwhile.
  auto other = exchange(5002, "still here");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, "still here");
  sim_.run_for(3s);
  auto again = exchange(5001, "x");
  ASSERT_TRUE(again) << "bound anew after 15 seconds";
  EXPECT_EQ(again->data, "");
}

TEST_F(ClientManagerTest, PortTakenIsRetriedEveryFifteenSecondsWhileTheOthersServe) {
  CaptureLogs logs;
  auto taken = host_.block_on(SimTcpListener::bind(SocketAddr(IpAddr::loopback_v4(), 5001)));
  ASSERT_TRUE(taken && *taken);
  start({entry("taken", 5001, "echo.i2p"), entry("echo", 5002, "echo.i2p")});
  // Binding fails at about 0, 15, 30 and 45 seconds. With the second spent in start() the clock
  // stands at 47, so four errors are logged and the next attempt is due at 60.
  sim_.run_for(46s);
  EXPECT_EQ(logs.count("client tunnel exited with error"), 4u);
  auto other = exchange(5002, "ok");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, "ok");
  // Releases the port. The 15 seconds that follow take the clock from about 47 to 62, past the
  // attempt at 60.
  taken->reset();
  sim_.run_for(15s);
  auto freed = exchange(5001, "now");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->data, "now");
}

TEST_F(ClientManagerTest, ATunnelWhoseTaskFailsIsNotRestartedAndTheOthersGoOn) {
  CaptureLogs logs;
  start({entry("boom", 5001, "boom.i2p"), entry("echo", 5002, "echo.i2p")});
  // The stream open fails its task once a local connection has come.
  auto dropped = exchange(5001, "x");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->data, "");
  sim_.run_for(1s);
  EXPECT_EQ(logs.count("client tunnel panicked, unable to restart"), 1u);
  EXPECT_EQ(logs.find("client tunnel panicked, unable to restart")->level, Level::Warn);
  // Four times the pause after an error, so a restart would have bound the port again by now.
  sim_.run_for(60s);
  EXPECT_EQ(logs.count("client tunnel panicked, unable to restart"), 1u);
  EXPECT_FALSE(exchange(5001, "x"));
  auto other = exchange(5002, "fine");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, "fine");
}

TEST_F(ClientManagerTest, TwentyTunnelsRelayAMebibyteEachWayAtOnceAllIntact) {
  std::vector<ClientTunnelConfig> entries;
  // Ports 6000 to 6019; the clients below work out the same numbers from their index.
  for (std::uint16_t i = 0; i < 20; ++i) entries.push_back(entry("t" + std::to_string(i), 6000 + i, "echo.i2p"));
  start(std::move(entries));
  auto results = host_.block_on([]() -> Async<std::vector<bool>> {
    SimRuntime::JoinSet<std::pair<int, bool>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push([](int i) -> Async<std::pair<int, bool>> {
        // The index is the seed, so the clients send different data and a mix-up between tunnels
        // fails the comparison.
        const std::string sent = pattern(1024 * 1024, static_cast<unsigned>(i));
        auto stream = co_await SimTcpStream::connect(SocketAddr(IpAddr::loopback_v4(), static_cast<std::uint16_t>(6000 + i)));
        if (!stream) co_return std::pair{i, false};
        // A whole mebibyte can be written before any reading, because the echo sends nothing until
        // the request has ended.
        co_await write_all(*stream, sent);
        (void)co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return stream->poll_close(cx); });
        auto back = co_await read_to_end(*stream);
        co_return std::pair{i, back.clean_end && back.data == sent};
      }(i));
    }
    // Starts as false, so a client whose task yields no result counts as not intact.
    std::vector<bool> intact(20, false);
    for (int done = 0; done < 20; ++done) {
      auto result = co_await korvalen_base::task::poll_fn([&](korvalen_base::task::Context& cx) { return clients.poll_next(cx); });
      // Clients finish in any order, so the index that comes with the result picks the slot.
      if (result) intact[static_cast<std::size_t>(result->first)] = result->second;
    }
    co_return intact;
  }(), 10min);
  ASSERT_TRUE(results);
  EXPECT_EQ(*results, std::vector<bool>(20, true));
}

TEST_F(ClientManagerTest, APausedLocalReaderHoldsTheRemoteBackInsteadOfFillingMemory) {
  start({entry("flood", 5001, "flood.i2p")});
  auto outcome = host_.block_on([](SamScript* seen) -> Async<std::pair<std::size_t, bool>> {
    auto stream = co_await SimTcpStream::connect(SocketAddr(IpAddr::loopback_v4(), 5001));
    if (!stream) co_return std::pair{std::size_t{0}, false};
    // A minute without reading while the remote has eight mebibytes to send.
    co_await SimRuntime::delay(60s);
    // Taken before the first read, since reading makes room and lets the flood go on.
    const std::size_t taken_while_paused = seen->flood_accepted;
    auto rest = co_await read_to_end(*stream);
    co_return std::pair{taken_while_paused, rest.clean_end && rest.data == pattern(kFloodSize, 99)};
  }(&script_), 10min);
  ASSERT_TRUE(outcome);
  // What the relay holds is its one buffer; the rest waits in the sockets, which are bounded.
  EXPECT_GT(outcome->first, 0u);
  EXPECT_LT(outcome->first, 1024u * 1024u) << "taken by the relay while nobody read";
  EXPECT_TRUE(outcome->second) << "the relay finishes intact";
}

}  // namespace
