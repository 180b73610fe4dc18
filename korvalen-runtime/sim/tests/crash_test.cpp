// A host that crashes and starts again from its files: its tasks end at once, its peers see a
// reset (killed process) or silence (power lost), what it wrote survives and what it still
// buffered does not; the restarted program reads its files and carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "korvalen-runtime/sim/file_store.hpp"
#include "korvalen-runtime/sim/sim_runtime.hpp"
#include "korvalen-runtime/sim/simulation.hpp"
#include "korvalen-runtime/sim/tests/stream_helpers.hpp"

using namespace std::chrono_literals;
using namespace korvalen_runtime::sim::testing;
using korvalen_base::net::IpAddr;
using korvalen_base::net::SocketAddr;
using korvalen_runtime::sim::CrashKind;
using korvalen_runtime::sim::FileStore;
using korvalen_runtime::sim::FileWriter;
using korvalen_runtime::sim::Host;
using korvalen_runtime::sim::SimRuntime;
using korvalen_runtime::sim::SimTcpListener;
using korvalen_runtime::sim::SimTcpStream;
using korvalen_runtime::sim::Simulation;

namespace {

const IpAddr kServerIp = IpAddr::v4(10, 0, 0, 1);
const IpAddr kClientIp = IpAddr::v4(10, 0, 0, 2);

std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

struct ProgramState {
  int ticks = 0;          // ticks run in this incarnation
  int started_from = -1;  // the counter read at start
};

// No temporaries inside the co_await expressions: GCC 12 mis-compiles some of them.
// Greets the peer, then echoes one 4-byte message back, then holds the connection open until
// the peer goes.
Async<void> greet(SimTcpStream stream) {
  const std::string hello = "hello";
  const bool sent = co_await write_all(stream, hello);
  if (!sent) co_return;
  const std::string message = co_await read_exact(stream, 4);
  if (message.size() != 4) co_return;
  const bool echoed = co_await write_all(stream, message);
  if (!echoed) co_return;
  co_await read_to_end(stream);
}

Async<void> serve() {
  auto listener = co_await SimTcpListener::bind(SocketAddr(kServerIp, 7000));
  if (!listener) co_return;
  for (;;) {
    auto accepted = co_await accept(*listener);
    if (!accepted) co_return;
    SimRuntime::spawn(greet(std::move(accepted->first)));
  }
}

// The server's program: a listener that greets every peer, a counter file written whole every
// second and a journal written through a buffered writer that is flushed every third tick.
Async<void> program(std::shared_ptr<ProgramState> state) {
  FileStore& files = *FileStore::current();
  int counter = 0;
  if (auto stored = files.read("counter")) counter = std::stoi(text_of(stored));
  state->started_from = counter;
  SimRuntime::spawn(serve());
  FileWriter journal("journal", FileWriter::Mode::Append);
  for (;;) {
    co_await SimRuntime::delay(1s);
    ++counter;
    ++state->ticks;
    files.write("counter", bytes_of(std::to_string(counter)));
    journal.write(bytes_of("tick " + std::to_string(counter) + "\n"));
    if (counter % 3 == 0) journal.flush();
  }
}

struct ClientView {
  bool connected = false;
  std::string greeting;
  std::string echo;  // what came back of "ping"
  ReadOutcome after;  // how the connection ended
  bool ended = false;
};

Async<void> client(std::shared_ptr<ClientView> view) {
  auto stream = co_await SimTcpStream::connect(SocketAddr(kServerIp, 7000));
  if (!stream) co_return;
  view->connected = true;
  view->greeting = co_await read_exact(*stream, 5);
  const std::string ping = "ping";
  const bool sent = co_await write_all(*stream, ping);
  if (sent) view->echo = co_await read_exact(*stream, 4);
  view->after = co_await read_to_end(*stream);
  view->ended = true;
}

Async<bool> connects() {
  auto stream = co_await SimTcpStream::connect(SocketAddr(kServerIp, 7000));
  co_return stream.has_value();
}

}  // namespace

TEST(Crash, TheHostRestartsFromWhatItWroteAndItsPeersSeeTheCrash) {
  struct Case {
    const char* name;
    CrashKind kind;
    bool peer_sees_reset;                          // else silence
    korvalen_base::task::Duration failed_connect;  // how long a connect during the outage takes
  };
  const Case cases[] = {
      {"killed", CrashKind::Killed, true, 20ms},
      {"powered off", CrashKind::PoweredOff, false, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim(5);
    sim.set_default_link({.latency = 10ms});
    Host& server = sim.add_host(kServerIp);
    Host& peer = sim.add_host(kClientIp);
    auto first = std::make_shared<ProgramState>();
    server.spawn(program(first));
    auto view = std::make_shared<ClientView>();
    sim.run_for(100ms);
    peer.spawn(client(view));
    sim.run_for(5400ms);  // the server ran 5 ticks
    ASSERT_TRUE(view->connected);
    EXPECT_EQ(view->greeting, "hello");
    EXPECT_EQ(view->echo, "ping");
    EXPECT_EQ(first->ticks, 5);

    server.crash(c.kind);
    EXPECT_EQ(server.incarnation(), 1u);
    sim.run_for(3s);
    EXPECT_EQ(first->ticks, 5) << "the crashed program ran on";
    EXPECT_EQ(view->ended, c.peer_sees_reset);
    if (c.peer_sees_reset) {
      EXPECT_EQ(view->after.error, "Connection reset by peer (os error 104)");
    }

    // Files: the counter was written whole every tick; of the journal only what was flushed.
    EXPECT_EQ(text_of(server.files().read("counter")), "5");
    EXPECT_EQ(text_of(server.files().read("journal")), "tick 1\ntick 2\ntick 3\n");

    const auto before = sim.elapsed();
    EXPECT_EQ(peer.block_on(connects(), 30s), std::optional<bool>(false));
    EXPECT_GE(sim.elapsed() - before, c.failed_connect);
    EXPECT_LT(sim.elapsed() - before, c.failed_connect + 1s);

    server.restart();
    auto second = std::make_shared<ProgramState>();
    server.spawn(program(second));
    sim.run_for(2500ms);
    EXPECT_EQ(second->started_from, 5);
    EXPECT_EQ(text_of(server.files().read("counter")), "7");
    auto again = std::make_shared<ClientView>();
    peer.spawn(client(again));
    sim.run_for(1s);
    // The restarted program serves again, both ways, and holds the connection.
    EXPECT_TRUE(again->connected);
    EXPECT_EQ(again->greeting, "hello");
    EXPECT_EQ(again->echo, "ping");
    EXPECT_FALSE(again->ended);
    EXPECT_EQ(second->ticks, 3);
  }
}

TEST(Crash, AFaultScheduledAtAVirtualTimeHappensThere) {
  Simulation sim(9);
  Host& server = sim.add_host(kServerIp);
  auto state = std::make_shared<ProgramState>();
  server.spawn(program(state));
  sim.at(2500ms, [&] { server.crash(); });
  sim.run_for(10s);
  EXPECT_EQ(state->ticks, 2);
  EXPECT_EQ(text_of(server.files().read("counter")), "2");
  EXPECT_EQ(text_of(server.files().read("journal")), "<none>");
}
